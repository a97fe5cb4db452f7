// run_driver CONFIG [LABELS|-] [START|-] [END|-]: calls the launcher's `run` the way the
// command line does and exits as the command would.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "gleanix/gleanix.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto arg = [&](int i) -> std::optional<std::string> {
    if (i >= argc || std::string(argv[i]) == "-") return std::nullopt;
    return std::string(argv[i]);
  };
  auto number = [&](int i) -> std::optional<double> {
    auto v = arg(i);
    if (!v) return std::nullopt;
    return std::stod(*v);
  };
  vela::utils::setup_logger();
  try {
    vela::gleanix::run(argv[1], arg(2), number(3), number(4));
  } catch (const vela::utils::ExitRequest& e) {
    return e.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  return 0;
}
