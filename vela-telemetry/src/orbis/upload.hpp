#pragma once
// `orbis upload`: sending support bundles to the support hub is not offered yet.
#include <optional>
#include <string>

namespace vela::orbis {

// Optional connection settings of the support hub; accepted and not used.
struct HubSettings {
  std::optional<std::string> host, user, password, port, scheme;
  std::optional<std::string> proxy_server, proxy_port, proxy_protocol, proxy_user, proxy_password;
};

// Logs that the operation is not supported and ends the program with status 1. Reads no file
// and makes no connection.
[[noreturn]] void upload(const std::optional<std::string>& file, const std::optional<std::string>& paths,
                         const HubSettings& hub = {});

}  // namespace vela::orbis
