#include "doctor/recipe.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void recipe_results(const RecipeResultsOptions&) { utils::not_available("doctor recipe results"); }

void recipe_describe(const RecipeDescribeOptions&) { utils::not_available("doctor recipe describe"); }

}  // namespace vela::doctor
