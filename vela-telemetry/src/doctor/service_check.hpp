#pragma once
// Whether a named service runs, told by the process table as `ps aux` shows it (the single
// service check of the service diagnostics, which the logging agent and connectivity doctors use).
#include <string>

#include "procfs/host_roots.hpp"

namespace vela::doctor {

// True when a process line other than the checker's own ("grep", "vela-telemetry",
// "vela-doctor") contains the name. The name is compared as text and never reaches a shell.
bool is_service_running(const std::string& name, const procfs::HostRoots& roots = {});

// "OK"/"NOK" for JSON output; "[OK]"/"[NOK]" coloured for any other format.
std::string service_status_word(const std::string& name, const std::string& output_format,
                                const procfs::HostRoots& roots = {});

}  // namespace vela::doctor
