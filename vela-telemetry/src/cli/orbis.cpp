// Group `orbis` (hidden): support bundle uploads to the support hub.
#include <optional>
#include <string>

#include "cli/groups.hpp"
#include "orbis/upload.hpp"

namespace vela::cli {
namespace {

// ---- Operations: each command's call into its module. ----

void upload(const std::optional<std::string>& file, const std::optional<std::string>& paths) {
  orbis::upload(file, paths);
}

}  // namespace

void add_orbis_commands(CommandTree& tree, CLI::App& group) {
  struct Args {
    std::optional<std::string> file, paths;
  };
  auto a = std::make_shared<Args>();
  Command cmd = tree.command(group, "upload", "Upload support bundle file(s) to ORBIS");
  cmd.not_required_if("--file,-f", a->file, "Path to the file that will be uploaded to ORBIS", "paths",
                      {.path = true});
  cmd.not_required_if("--paths,-p", a->paths, "Wildcard path(s) to the file(s) that will be uploaded to ORBIS",
                      "file");
  cmd.action([a] { upload(a->file, a->paths); });
}

}  // namespace vela::cli
