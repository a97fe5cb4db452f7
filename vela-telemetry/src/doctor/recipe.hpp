#pragma once
// Recipe diagnostics: results and logs of the recipes executed on this node.
#include <filesystem>
#include <string>

#include "doctor/constants.hpp"

namespace vela::doctor {

struct RecipeResultsOptions {
  std::filesystem::path recipes_folder = RECIPES_FOLDER;
};
// Logs one row per recipe log (path below the recipes folder, result, exit code).
void recipe_results(const RecipeResultsOptions& options);

struct RecipeDescribeOptions {
  std::string name;  // e.g. "post-quorvan-manager-start/example-recipe.log"
  std::filesystem::path recipes_folder = RECIPES_FOLDER;
};
// Logs the whole log of one recipe and its result row. A name that leads outside the recipes
// folder (by "..", an absolute path or a link) or names no file ends the command with an error.
void recipe_describe(const RecipeDescribeOptions& options);

}  // namespace vela::doctor
