#pragma once
// Salt diagnostics, run on the Salt master's host.
#include <string>
#include <string_view>
#include <vector>

#include "utils/salt_runner.hpp"

namespace vela::doctor {

struct SaltPingOptions {
  bool local = false;  // ping the local minion only
  utils::SaltSetup salt;
};
// Logs a framed "Host"/"Status" table of the minions that `test.ping` named.
void salt_ping(const SaltPingOptions& options);

struct MinionState {
  std::string host;
  std::string status;  // "[OK]" or "[NOK]" coloured; empty when the minion printed nothing
};
// The minions of a `test.ping` output, in output order: a line ending in ":" names one, and each
// later non-blank line sets its state ("True" alone on it: answered).
std::vector<MinionState> parse_ping_output(std::string_view output);

}  // namespace vela::doctor
