#pragma once
// Where the S3 client takes its settings from, in the order every AWS client uses: explicit
// values, the standard environment variables, then the shared config and credentials files.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vela::storage::s3 {

// Reads one environment variable; unset gives nullopt. Tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

// One section of an INI-style file: key -> value (keys lower-cased, values trimmed).
using ProfileSection = std::map<std::string, std::string>;

// The shared config and credentials files, as far as a profile is concerned.
struct SharedFiles {
  std::string profile_name;  // AWS_PROFILE, else "default"
  bool profile_named_explicitly = false;
  std::optional<ProfileSection> credentials;  // [name] of the credentials file
  std::optional<ProfileSection> config;       // [profile name] (or [default]) of the config file

  // The value of a key, from the credentials file first, then the config file.
  std::optional<std::string> get(const std::string& key) const;
  bool profile_exists() const { return credentials.has_value() || config.has_value(); }
};

// Loads the selected profile from AWS_SHARED_CREDENTIALS_FILE / AWS_CONFIG_FILE (defaults below
// $HOME/.aws). Missing files count as empty; a folder, an unreadable or binary file, or one that
// is not INI text throws utils::TextFileError naming the path.
SharedFiles load_shared_files(const EnvLookup& env);

// Parses INI text into sections; comment lines ("#", ";") are skipped. A line that is neither a
// section, a "key = value" line nor an indented continuation throws std::invalid_argument naming
// its number (never its text, which may hold a secret).
std::map<std::string, ProfileSection> parse_ini(std::string_view text);

// Region: explicit, else AWS_REGION, AWS_DEFAULT_REGION, the profile's "region", else "us-east-1".
std::string resolve_region(const std::optional<std::string>& explicit_region, const EnvLookup& env,
                           const SharedFiles& files);

// A custom endpoint from AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL (unless
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true), without a trailing "/"; nullopt for AWS itself.
std::optional<std::string> resolve_custom_endpoint(const EnvLookup& env,
                                                   const std::string& service_variable);

// The AWS service domain of a region: "amazonaws.com", with ".cn" for the China regions.
std::string service_domain(std::string_view region);

// True for "true" in any letter case, as the AWS clients read their boolean variables.
bool env_flag(const EnvLookup& env, std::string_view name);

}  // namespace vela::storage::s3
