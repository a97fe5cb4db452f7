#pragma once
// Recipe diagnostics: results and logs of the recipes executed on this node.
#include <string>

namespace vela::doctor {

struct RecipeResultsOptions {};
void recipe_results(const RecipeResultsOptions& options);

struct RecipeDescribeOptions {
  std::string name;  // e.g. "post-quorvan-manager-start/example-recipe.log"
};
void recipe_describe(const RecipeDescribeOptions& options);

}  // namespace vela::doctor
