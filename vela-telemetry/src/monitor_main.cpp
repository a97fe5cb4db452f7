// vela-nodestatus-monitor: `vela-telemetry nodestatus server` in a program of its own, so that
// only the monitor loads the HTTP server library (and the TLS libraries it brings). vela-telemetry
// checks the command line and hands its process over to this program, with the configuration
// file as the one argument. Failures end as they end in vela-telemetry: one line on standard
// error and status 1.
#include <clocale>
#include <cstdio>
#include <exception>
#include <string>

#include "nodestatus/monitor/node_status_monitor.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <configuration file> (started by vela-telemetry nodestatus server)\n",
                 argc > 0 ? argv[0] : "vela-nodestatus-monitor");
    return 2;
  }
  int status = 1;
  try {
    vela::utils::setup_logger();
    vela::nodestatus::start(argv[1]);
    status = 0;
  } catch (const vela::utils::ExitRequest& request) {
    status = request.code;
  } catch (const std::exception& e) {
    std::string line = std::string("vela-telemetry: error: ") + e.what();
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stdout);
  return status;
}
