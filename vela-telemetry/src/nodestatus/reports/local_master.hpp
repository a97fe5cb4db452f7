#pragma once
// The local Salt master's services, checked in this process by the service diagnostics.
#include <string>

namespace vela::nodestatus {

// The ServicesDetails JSON text of the service check for the comma-separated names.
std::string local_master_services_json(const std::string& names);

}  // namespace vela::nodestatus
