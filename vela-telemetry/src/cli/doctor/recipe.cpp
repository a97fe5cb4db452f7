// `doctor recipe`: results and logs of the recipes run on this node.
#include "doctor/recipe.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

void add_doctor_recipe(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "recipe", "Recipe related diagnostics");
  // Results takes no options, so its action passes a value-initialized struct and captures
  // nothing.
  tree.command(group, "results", "Fetch the result of all executed recipes on this node").action([] {
    vela::doctor::recipe_results({});
  });
  auto o = std::make_shared<vela::doctor::RecipeDescribeOptions>();
  Command cmd = tree.command(group, "describe", "Fetch STDOUT+STDERR of recipe execution");
  // Required, so describe always has a log name to look up; the help example shows the expected
  // form.
  cmd.option("--name,-n", o->name,
             "Check detailed execution log of recipe. eg. \"post-quorvan-manager-start/example-recipe.log\"",
             {.required = true});
  cmd.action([o] { vela::doctor::recipe_describe(*o); });
}

}  // namespace vela::cli
