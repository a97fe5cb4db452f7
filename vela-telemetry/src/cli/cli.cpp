#include "cli/cli.hpp"

#include <CLI/CLI.hpp>

#include "utils/logging.hpp"

namespace vela::cli {

int run(int argc, char** argv) {
  utils::setup_logger();
  CLI::App app;
  app.set_version_flag("--version", "0.1.0-SNAPSHOT");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return 0;
}

}  // namespace vela::cli
