#pragma once
// Salt diagnostics, run on the Salt master's host.
#include <string>

namespace vela::doctor {

struct SaltPingOptions {};
void salt_ping(const SaltPingOptions& options);

}  // namespace vela::doctor
