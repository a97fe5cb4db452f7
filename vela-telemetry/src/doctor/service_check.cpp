/*
 * Tells whether a service runs by reading the process list through procfs and searching each ps
 * aux style line for the name as plain text. service_status_word wraps that check and logs 0 or 1
 * like an exit status. It then picks a plain or a coloured word depending on the format. Each call
 * reads /proc again.
 */
#include "doctor/service_check.hpp"

#include <fmt/format.h>

#include "procfs/processes.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {

bool is_service_running(const std::string& name, const procfs::HostRoots& roots) {
  std::vector<procfs::ProcessInfo> processes;
  try {
    processes = procfs::read_processes(roots);
  } catch (const std::exception& e) {
    utils::Logger("doctor.service").debug(fmt::format("Cannot list processes: {}", e.what()));
    // When the process list cannot be read, every service counts as not running.
    return false;
  }
  for (const auto& process : processes) {
    const std::string line = procfs::ps_aux_line(process);
    if (line.find("grep") != std::string::npos || line.find("vela-telemetry") != std::string::npos ||
        line.find("vela-doctor") != std::string::npos)
      continue;
    // A substring test, not a pattern: "salt" also matches a salt-minion line.
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

std::string service_status_word(const std::string& name, const std::string& output_format,
                                const procfs::HostRoots& roots) {
  const bool running = is_service_running(name, roots);
  utils::Logger("doctor.service")
      .debug(fmt::format("Result of service status check ({}): {}", name, running ? 0 : 1));
  // The format is lowered first, so "JSON" also selects the plain words.
  if (utils::to_lower(output_format) == "json") return running ? "OK" : "NOK";
  return running ? utils::success_message("[OK]") : utils::fail_message("[NOK]");
}

}  // namespace vela::doctor
