#pragma once
// The process-wide settings that connection checks change on purpose for the rest of the process:
// the proxy and no-proxy variables of the environment, and the CA bundle that the HTTP transport
// verifies servers against when a caller names none. Every such change goes through here, under
// one lock, so the effects are easy to find and tests can observe them.
#include <optional>
#include <string>
#include <vector>

namespace vela::utils::process_env {

// Value of an environment variable; none when it is not set (an empty value is returned as "").
std::optional<std::string> get(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);
// Every variable as "NAME=value", for a child that is given its environment through the spawn
// call instead of through changes to this process's own.
std::vector<std::string> entries();

// The process-wide CA bundle of the HTTP transport; none when unset or empty.
std::optional<std::string> ca_bundle();
// An empty path clears the setting, so the transport falls back to its built-in CA set.
void set_ca_bundle(const std::string& path);

}  // namespace vela::utils::process_env
