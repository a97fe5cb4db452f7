#pragma once
// Reading the configuration files of the agents on the node (logging agent, connectivity agent):
// missing files count as empty, files the user may not read are an error of their own, so a
// check can tell the user to run it as superuser instead of reporting an unconfigured agent.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vela::utils {

// A configuration file that cannot be read. The text names the file and the reason, never its content.
class ConfigReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file exists but this user may not read it (or may not look into its folder).
class ConfigPermissionError : public ConfigReadError {
 public:
  using ConfigReadError::ConfigReadError;
};

// Larger files are refused: agent configurations are a few kilobytes.
inline constexpr std::size_t AGENT_CONFIG_MAX_BYTES = 16 * 1024 * 1024;

// True when something exists at the path. Throws ConfigPermissionError when the folders above
// it may not be searched, so "missing" is never guessed.
bool config_file_exists(const std::filesystem::path& path);

// The content of the file, or none when it does not exist. Throws ConfigPermissionError or
// ConfigReadError (a folder, a file over the size limit, an I/O error).
std::optional<std::string> read_config_file(const std::filesystem::path& path);

// The lines of a text split at "\n"; a carriage return before it stays and is trimmed by the
// callers' line rules.
std::vector<std::string_view> config_lines(std::string_view text);

// The text without any double quote.
std::string without_double_quotes(std::string_view text);

}  // namespace vela::utils
