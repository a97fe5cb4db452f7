/*
 * Parses the logging agent's configuration files into flat key-to-value maps and answers lookups
 * on them. The holder picks the first listed folder that config_file_exists accepts and reads its
 * three files once through read_map. The getters then look up keys, preferring the metering map
 * over the ingestion map for the endpoint and the proxy.
 */
#include "utils/logging_agent_config.hpp"

#include <fmt/format.h>

#include "utils/agent_config_file.hpp"
#include "utils/logging.hpp"

namespace vela::utils {
namespace {

const Logger& logger() {
  static const Logger log("utils.logging_agent_config");
  return log;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first two words of a line; fewer when the line has fewer.
std::vector<std::string_view> first_words(std::string_view line, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Stops after `count` words or at the end of the line, so any words past `count` are ignored.
  while (words.size() < count) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

AgentConfigMap read_map(const std::filesystem::path& dir, const char* name) {
  if (dir.empty()) return {};
  auto text = read_config_file(dir / name);
  return text ? parse_logging_agent_config(*text) : AgentConfigMap{};
}

}  // namespace

AgentConfigMap parse_logging_agent_config(std::string_view text) {
  AgentConfigMap map;
  for (std::string_view line : config_lines(text)) {
    auto words = first_words(line, 2);
    // words[0] was cut between blanks and holds at least one character, so front() always reads a
    // real one.
    if (words.empty() || words[0].front() == '<' || words[0].front() == '#') continue;
    // A key with no value on its line is dropped, not stored as empty.
    if (words.size() < 2) continue;
    // Assignment overwrites, so when a key repeats in any section, the last line wins.
    map[std::string(words[0])] = without_double_quotes(words[1]);
  }
  return map;
}

LoggingAgentConfigHolder::LoggingAgentConfigHolder(const std::vector<std::filesystem::path>& config_dirs) {
  for (const auto& candidate : config_dirs) {
    if (config_file_exists(candidate)) {
      dir_ = candidate;
      break;
    }
  }
  // With no folder found dir_ stays empty, and read_map returns empty maps without touching the
  // disk.
  output_ = read_map(dir_, LOGGING_AGENT_OUTPUT_FILE);
  ingestra_ = read_map(dir_, LOGGING_AGENT_INGESTRA_FILE);
  metering_ = read_map(dir_, LOGGING_AGENT_METERING_FILE);
}

std::optional<std::string> LoggingAgentConfigHolder::get_ingestra_endpoint() const {
  for (const AgentConfigMap* map : {&metering_, &ingestra_}) {
    auto it = map->find("endpoint");
    if (it != map->end()) return it->second;
  }
  return std::nullopt;
}

std::optional<ProxySettings> LoggingAgentConfigHolder::get_proxy_configs() const {
  if (!is_any_ingestra_config()) return std::nullopt;
  // The choice depends on whether the metering map has any entry, not on whether it has proxy_url.
  // A metering file holding only "endpoint" therefore hides the ingestion file's proxy.
  const bool metering = !metering_.empty();
  const AgentConfigMap& map = metering ? metering_ : ingestra_;
  auto value = [&map](const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };
  auto url = map.find("proxy_url");
  if (url == map.end() || url->second.empty()) return std::nullopt;
  try {
    return ProxySettings(std::nullopt, url->second, value("proxy_username"), value("proxy_password"));
  } catch (const ProxySettingsError&) {
    // The warning names the file only, never the URL, which may carry credentials.
    logger().warning(fmt::format("Ignoring \"proxy_url\" of {}: the proxy URL has no scheme (such as http://)",
                                 (dir_ / (metering ? LOGGING_AGENT_METERING_FILE : LOGGING_AGENT_INGESTRA_FILE)).string()));
    return std::nullopt;
  }
}

}  // namespace vela::utils
