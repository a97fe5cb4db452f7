#pragma once
// The diagnostics server on localhost.
#include <string>

namespace vela::doctor {

struct ServerOptions {};
void server_start(const ServerOptions& options);

}  // namespace vela::doctor
