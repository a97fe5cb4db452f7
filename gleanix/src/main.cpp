// gleanix: collects log files by labelled patterns, redacts them and packs them into archives.
#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/app.hpp"
#include "logging/logger.hpp"
#include "processor/interrupt.hpp"
#include "processor/log.hpp"

int main(int argc, char** argv) {
  // The archive writer needs a UTF-8 character type to handle non-ASCII path names.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  gleanix::processor::InstallInterruptCleanup();
  gleanix::processor::SetLogger(gleanix::logging::NewLogger(gleanix::processor::kLogFileName));
  const std::vector<std::string> args(argv, argv + argc);
  int status = 1;
  try {
    status = gleanix::cmd::Run(args, std::cout);
  } catch (const std::exception& e) {
    // Failures travel as error values; this only keeps a fault from ending in an abort.
    std::cout << "unexpected error: " << e.what() << "\n";
  }
  std::cout.flush();
  return status;
}
