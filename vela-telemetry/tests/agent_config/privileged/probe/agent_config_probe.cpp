// Builds the agent configuration holders the way a check does and prints what they found, so
// tests can run that as another user (setpriv) or inside a private mount namespace.
//   agent_config_probe tethra [v2 skyhop skyhop-proxy tunnel ssh-config proxy-auth]
//   agent_config_probe logging [folder...]
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "utils/exit_request.hpp"
#include "utils/logging_agent_config.hpp"
#include "utils/tethra_config.hpp"

namespace {

using namespace vela::utils;

std::string or_none(const std::optional<std::string>& value) { return value ? *value : "<none>"; }

int tethra(const std::vector<std::string>& args) {
  TethraConfigHolder holder = args.size() >= 6
                                  ? load_tethra_config_for_check(args[0], args[1], args[2],
                                                                 {.tunnel_file = args[3],
                                                                  .ssh_config = args[4],
                                                                  .proxy_auth = args[5]})
                                  : load_tethra_config_for_check();
  auto [host, port] = holder.get_host_and_port();
  auto v1_proxy = holder.get_tethra_v1_proxy_settings();
  std::printf("enabled=%d v2=%d skyhop=%d host=%s port=%s proxy_host=%s proxy_user=%s\n", holder.is_tethra_enabled(),
              holder.is_v2(), holder.is_skyhop_config(), host.c_str(), port.c_str(), or_none(v1_proxy.host).c_str(),
              or_none(v1_proxy.user).c_str());
  return 0;
}

int logging(const std::vector<std::string>& args) {
  LoggingAgentConfigHolder holder = args.empty()
                                        ? LoggingAgentConfigHolder()
                                        : LoggingAgentConfigHolder(std::vector<std::filesystem::path>(args.begin(), args.end()));
  std::printf("folder=%s endpoint=%s bucket=%s\n", holder.config_dir().c_str(),
              or_none(holder.get_ingestra_endpoint()).c_str(),
              or_none(holder.get_output_configs().count("s3_bucket") ? std::optional(holder.get_output_configs().at("s3_bucket"))
                                                                     : std::nullopt)
                  .c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  std::string what = args.front();
  args.erase(args.begin());
  try {
    return what == "tethra" ? tethra(args) : logging(args);
  } catch (const ExitRequest& exit) {
    return exit.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent_config_probe: %s\n", e.what());
    return 1;
  }
}
