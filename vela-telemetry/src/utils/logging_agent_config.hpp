#pragma once
// What the node's logging agent is configured to do: its cloud storage output, its log shipping
// to the ingestion service and its metering event shipping, read once from the agent's
// configuration folder into three flat maps. Read-only: no agent file is ever written.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/proxy_settings.hpp"

namespace vela::utils {

// The agent's configuration folder is the first of these that exists.
inline const std::vector<std::filesystem::path> LOGGING_AGENT_CONFIG_DIRS = {"/etc/vela-logging-agent",
                                                                            "/etc/td-agent"};
inline constexpr const char* LOGGING_AGENT_OUTPUT_FILE = "output.conf";
inline constexpr const char* LOGGING_AGENT_INGESTRA_FILE = "output_ingestra.conf";
inline constexpr const char* LOGGING_AGENT_METERING_FILE = "ingestra_metering.conf";

using AgentConfigMap = std::map<std::string, std::string>;

// The agent's line rules: trimmed lines cut at runs of white space; empty lines, section tags
// ("<...") and comments ("#...") skipped; the second word, without double quotes, stored under
// the first; later lines win; sections flattened.
AgentConfigMap parse_logging_agent_config(std::string_view text);

class LoggingAgentConfigHolder {
 public:
  // Reads the three files of the first existing folder; a missing folder or file gives an
  // empty map. Throws ConfigPermissionError / ConfigReadError for a file that cannot be read.
  explicit LoggingAgentConfigHolder(const std::vector<std::filesystem::path>& config_dirs = LOGGING_AGENT_CONFIG_DIRS);

  const AgentConfigMap& get_output_configs() const { return output_; }
  const AgentConfigMap& get_ingestra_output_configs() const { return ingestra_; }
  const AgentConfigMap& get_metering_output_configs() const { return metering_; }
  // The folder the maps came from; empty when none exists.
  const std::filesystem::path& config_dir() const { return dir_; }

  bool is_any_ingestra_config() const { return !ingestra_.empty() || !metering_.empty(); }
  // "endpoint" of the metering file, else of the ingestion file.
  std::optional<std::string> get_ingestra_endpoint() const;
  // The proxy of the metering file when that file has any setting, else of the ingestion file.
  // A proxy URL without "scheme://" is logged as a warning (file and key, never the value) and
  // gives none.
  std::optional<ProxySettings> get_proxy_configs() const;

 private:
  std::filesystem::path dir_;
  AgentConfigMap output_, ingestra_, metering_;
};

}  // namespace vela::utils
