/*
 * Resolves S3 client settings from explicit values, an injectable environment lookup and the AWS
 * shared config and credentials files. load_shared_files picks the profile name from the
 * environment, reads both INI files through parse_ini and keeps only that profile's section of
 * each in a SharedFiles. resolve_region and the credential chain then read keys from it with
 * SharedFiles::get, which prefers the credentials file. Every lookup goes through an EnvLookup, so
 * tests can hand in a table instead of the process environment, and a variable set to an empty
 * string counts as unset throughout.
 */
#include "storage/s3/config.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/endpoints.hpp"
#include "utils/process_env.hpp"
#include "utils/text_file.hpp"

namespace vela::storage::s3 {

namespace {

// Strips spaces, tabs, CR and LF from both ends; a string made only of those characters gives ""
// because find_first_not_of returns npos.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Each byte goes through unsigned char because std::tolower on a negative char value is undefined
// behaviour.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A missing shared file counts as empty, as for every AWS client; any other failure to read it
// is an error, never an empty profile.
std::map<std::string, ProfileSection> read_shared_file(const std::string& path, std::string_view what) {
  // parse_ini reports bad lines as std::invalid_argument; this rethrows them as TextFileError,
  // adding the file kind and path, so callers see one error type for every unusable shared file.
  const auto text = utils::read_text_file_if_present(path, what);
  if (!text) return {};
  try {
    return parse_ini(*text);
  } catch (const std::invalid_argument& e) {
    throw utils::TextFileError(fmt::format("Cannot read the {} {}: {}", what, path, e.what()));
  }
}

// A variable set to "" is treated as unset, so AWS_PROFILE= falls through to AWS_DEFAULT_PROFILE
// and then "default" instead of selecting a profile named "".
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Only a leading "~/" is expanded, by putting $HOME in place of the "~": "~/.aws/config" with
// HOME=/home/u gives "/home/u/.aws/config"; "~user/x" and absolute paths come back unchanged.
std::string expand_home(const std::string& path, const EnvLookup& env) {
  if (path.rfind("~/", 0) != 0) return path;
  return env("HOME").value_or("") + path.substr(1);
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) { return utils::process_env::get(std::string(name)); };
}

// rfind at position 0 is a prefix test: "cn-north-1" gets ".cn" appended, while "us-east-1", or a
// region holding "cn-" anywhere but the start, keeps the plain domain.
std::string service_domain(std::string_view region) {
  std::string domain = utils::AWS_DEFAULT_DOMAIN;
  if (region.rfind("cn-", 0) == 0) domain += ".cn";
  return domain;
}

// Surrounding whitespace is trimmed and case is folded, so " TRUE\n" counts as true, while "1",
// "yes" or an unset variable give false.
bool env_flag(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  return value && lower(trim(*value)) == "true";
}

// Lines are counted from 1, including blank and comment lines, so the number in an error matches
// the file. Sections with the same name merge into one map, and a repeated key keeps its last
// value.
std::map<std::string, ProfileSection> parse_ini(std::string_view text) {
  std::map<std::string, ProfileSection> sections;
  ProfileSection* current = nullptr;
  std::string last_key;
  std::istringstream lines{std::string(text)};
  int number = 0;
  for (std::string raw; std::getline(lines, raw);) {
    ++number;
    const std::string line = trim(raw);
    // Comments are recognised only at the start of a trimmed line; a "#" after a value stays part
    // of the value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // Never quote the line: it may hold a secret key.
      if (close == std::string::npos)
        throw std::invalid_argument(fmt::format("line {} opens a section without closing it", number));
      // Text after the "]" is ignored: "[ profile dev ] x" opens section "profile dev". operator[]
      // either creates the section or reuses an earlier one.
      current = &sections[trim(line.substr(1, close - 1))];
      // With last_key cleared, an indented line directly after a header is parsed as an ordinary
      // key rather than skipped as a continuation.
      last_key.clear();
      continue;
    }
    // An indented line continues the previous key (nested settings such as "s3 =").
    if (!raw.empty() && (raw[0] == ' ' || raw[0] == '\t') && !last_key.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      throw std::invalid_argument(fmt::format("line {} is neither a [section] nor a key = value line", number));
    // Key = value lines before the first section header are syntax-checked, then dropped.
    if (!current) continue;
    // Keys are lower-cased so "AWS_Access_Key_ID" matches lookups of "aws_access_key_id"; values
    // keep their case. Only the first "=" splits the line, so "a = b=c" gives key "a" and value
    // "b=c".
    last_key = lower(trim(line.substr(0, eq)));
    (*current)[last_key] = trim(line.substr(eq + 1));
  }
  return sections;
}

std::optional<std::string> SharedFiles::get(const std::string& key) const {
  // The credentials file is searched first. An empty value counts as missing, so
  // "aws_access_key_id =" in the credentials file falls through to a value in the config file.
  for (const auto* section : {&credentials, &config}) {
    if (!section->has_value()) continue;
    auto found = (*section)->find(key);
    if (found != (*section)->end() && !found->second.empty()) return found->second;
  }
  return std::nullopt;
}

SharedFiles load_shared_files(const EnvLookup& env) {
  SharedFiles files;
  // AWS_PROFILE wins over AWS_DEFAULT_PROFILE. resolve_credentials uses profile_named_explicitly
  // to reject a named profile that is found in neither file.
  auto profile = non_empty(env, "AWS_PROFILE");
  if (!profile) profile = non_empty(env, "AWS_DEFAULT_PROFILE");
  files.profile_named_explicitly = profile.has_value();
  files.profile_name = profile.value_or("default");

  const std::string credentials_path = expand_home(
      non_empty(env, "AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"), env);
  const std::string config_path =
      expand_home(non_empty(env, "AWS_CONFIG_FILE").value_or("~/.aws/config"), env);

  auto credentials = read_shared_file(credentials_path, "AWS shared credentials file");
  if (auto found = credentials.find(files.profile_name); found != credentials.end())
    files.credentials = found->second;

  auto config = read_shared_file(config_path, "AWS config file");
  // The config file names profiles "[profile name]"; only the default one may be plain "[default]".
  for (const auto& section_name : {"profile " + files.profile_name, files.profile_name}) {
    if (section_name == files.profile_name && files.profile_name != "default") continue;
    if (auto found = config.find(section_name); found != config.end()) {
      files.config = found->second;
      break;
    }
  }
  return files;
}

std::string resolve_region(const std::optional<std::string>& explicit_region, const EnvLookup& env,
                           const SharedFiles& files) {
  // An explicit but empty region counts as absent.
  if (explicit_region && !explicit_region->empty()) return *explicit_region;
  if (auto value = non_empty(env, "AWS_REGION")) return *value;
  if (auto value = non_empty(env, "AWS_DEFAULT_REGION")) return *value;
  if (files.config) {
    if (auto found = files.config->find("region");
        found != files.config->end() && !found->second.empty())
      return found->second;
  }
  return "us-east-1";
}

std::optional<std::string> resolve_custom_endpoint(const EnvLookup& env,
                                                   const std::string& service_variable) {
  // When this flag is true, AWS_ENDPOINT_URL is ignored as well as the service-specific variable.
  if (env_flag(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) return std::nullopt;
  auto endpoint = non_empty(env, service_variable);
  if (!endpoint) endpoint = non_empty(env, "AWS_ENDPOINT_URL");
  if (!endpoint) return std::nullopt;
  std::string url = trim(*endpoint);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace vela::storage::s3
