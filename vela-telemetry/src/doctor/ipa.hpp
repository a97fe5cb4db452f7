#pragma once
// Identity management (IPA) host and DNS details: does this host's address lie in one of the
// reverse DNS zones that the identity server manages?
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/salt_runner.hpp"

namespace vela::doctor {

// kinit or ipa waiting on an unreachable identity server must not hold the check for good.
inline constexpr std::chrono::seconds IPA_CHECK_TIME_LIMIT{120};

struct IpaStatusOptions {
  std::string format = "table";
  utils::SaltSetup salt;
  std::chrono::milliseconds time_limit = IPA_CHECK_TIME_LIMIT;
  std::filesystem::path temp_folder;  // empty: the system's temporary folder
};
void ipa_status(const IpaStatusOptions& options);

// The check's result from the script's "KEY: value" lines: "details", "zones", "dns_zone_match".
nlohmann::ordered_json ipa_result(std::string_view script_output);

// The network a reverse zone net covers ("1.168.192" -> "192.168.1.0/24"); empty past three labels.
std::string zone_network(std::string_view net);
// True when the reversed address lies in the zone: its last labels are the net's labels.
bool in_reverse_zone(std::string_view reverse_ip, std::string_view net);

// The script the check runs with /bin/sh, the Salt folder as its argument.
std::string_view ipa_script();

}  // namespace vela::doctor
