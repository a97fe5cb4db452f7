#pragma once
#include <string>

namespace vela::gleanix {

// The system host name when it holds a full stop; otherwise the primary name that a reverse
// lookup of its address gives. Throws std::runtime_error when the lookup fails.
std::string host_name();
std::string qualified_host_name(const std::string& system_name);

}  // namespace vela::gleanix
