#pragma once
// The node's host name, the one place the program asks the system for it.
#include <string>

namespace vela::utils {

// The system host name as set on the node; "localhost" in the unlikely case it cannot be read.
std::string host_name();

// The host name when it holds a full stop; otherwise the primary name that a reverse lookup of
// its address gives. Throws std::runtime_error when the lookup fails.
std::string qualified_host_name();
std::string qualified_host_name(const std::string& system_name);

}  // namespace vela::utils
