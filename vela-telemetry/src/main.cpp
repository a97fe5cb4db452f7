// vela-telemetry (also started as vela-doctor and vela-nodestatus). Every failure ends here as an
// exit status: an ExitRequest's own, 1 with one line on standard error for anything else.
#include <clocale>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/cli.hpp"
#include "utils/exit_request.hpp"

namespace {

void print_failure(const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Path names are UTF-8 throughout (the archive writers rely on it).
  std::setlocale(LC_CTYPE, "C.UTF-8");
  int status = 1;
  try {
    status = vela::cli::run(argc, argv);
  } catch (const vela::utils::ExitRequest& request) {
    status = request.code;
  } catch (const std::exception& e) {
    print_failure(std::string(vela::cli::PROGRAM_NAME) + ": error: " + e.what());
  } catch (...) {
    print_failure(std::string(vela::cli::PROGRAM_NAME) + ": error: unexpected failure");
  }
  std::fflush(stdout);
  return status;
}
