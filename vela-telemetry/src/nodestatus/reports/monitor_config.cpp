/*
 * Turns the monitor's YAML configuration, read as JSON, into a NodeStatusConfig and lists warnings
 * about it. Section wraps one mapping together with its dotted path, so each typed getter can
 * reject a wrong type or range with a ConfigError naming the key, such as "configuration key
 * server.port must be from 1 to 65535, got 70000". Absent or null keys leave the NodeStatusConfig
 * defaults in place.
 */
#include "nodestatus/reports/monitor_config.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>

#include "utils/yaml_json.hpp"

namespace vela::nodestatus {
namespace {

using Json = nlohmann::ordered_json;

// Waits longer than this are surely a mistake (and would overflow the clocks).
constexpr std::int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;

// One mapping of the document with the dotted path of where it sits, for the error texts. A key
// whose value is null counts as absent.
class Section {
 public:
  Section(const Json* value, std::string path) : value_(value), path_(std::move(path)) {}

  const Json* find(const std::string& key) const {
    // A null section or a value that is no mapping finds nothing, so every getter on it returns
    // none.
    if (value_ == nullptr || !value_->is_object()) return nullptr;
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  // At the root a key stands alone; under "server.auth" the key "username" becomes
  // "server.auth.username".
  std::string name(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    throw ConfigError("configuration key " + name(key) + " " + what);
  }

  std::optional<Section> section(const std::string& key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_object()) fail(key, "must be a mapping");
    return Section(v, name(key));
  }

  std::optional<std::string> text(const std::string& key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) fail(key, "must be a text (quote it)");
    return v->get<std::string>();
  }

  std::optional<bool> boolean(const std::string& key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) fail(key, "must be true or false");
    return v->get<bool>();
  }

  // A whole number, written as one or as decimal text; within [minimum, maximum].
  std::optional<std::int64_t> integer(const std::string& key, std::int64_t minimum, std::int64_t maximum) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    std::optional<std::int64_t> number;
    // Only integer JSON numbers count here: 5.5 or true fall through to the error below.
    if (v->is_number_integer() && !v->is_boolean()) {
      // Beyond int64 only as an unsigned: out of range whatever the maximum.
      if (!v->is_number_unsigned() || v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        number = v->get<std::int64_t>();
    } else if (v->is_string()) {
      number = parse_integer(v->get<std::string>());
    }
    // Both error texts give the allowed range, e.g. "from 1 to 65535".
    const std::string range = "from " + std::to_string(minimum) + " to " + std::to_string(maximum);
    if (!number) fail(key, "must be a whole number " + range);
    if (*number < minimum || *number > maximum) fail(key, "must be " + range + ", got " + std::to_string(*number));
    return number;
  }

  std::optional<std::chrono::seconds> seconds(const std::string& key, std::int64_t minimum) const {
    // The upper bound is always kMaxSeconds; only the lower bound differs from key to key.
    if (auto n = integer(key, minimum, kMaxSeconds)) return std::chrono::seconds(*n);
    return std::nullopt;
  }

 private:
  // "  42 ", "+7", "-3": decimal digits with an optional sign, blanks around allowed.
  static std::optional<std::int64_t> parse_integer(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (begin < end && text[begin] == '+') ++begin;
    std::int64_t value = 0;
    // from_chars reads a minus sign itself; a value beyond int64 sets ec and gives none.
    auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, value);
    // Blank text and trailing characters, as in "4 2", give none.
    if (begin == end || ec != std::errc() || ptr != text.data() + end) return std::nullopt;
    return value;
  }

  const Json* value_;
  std::string path_;
};

std::vector<std::string> command_list(const Section& root) {
  const Json* list = root.find("commands");
  // Without a commands key there is the single default command; an empty list gives no commands at
  // all.
  if (list == nullptr) return {DEFAULT_SCHEDULED_COMMAND};
  if (!list->is_array()) root.fail("commands", "must be a list of command lines");
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& line = (*list)[i];
    const std::string key = "commands[" + std::to_string(i) + "]";
    if (!line.is_string()) root.fail(key, "must be a command line text");
    const std::string text = line.get<std::string>();
    // A line of white space only is refused, just like an empty one.
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) root.fail(key, "must not be empty");
    commands.push_back(text);
  }
  return commands;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool is_lower_hex_digest(const std::string& text) {
  // Exactly 64 characters of 0-9 and a-f; upper-case hexadecimal digits fail.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

NodeStatusConfig parse_node_status_config(const Json& document) {
  if (!document.is_object()) throw ConfigError("the node status monitor configuration must be a mapping");
  Section root(&document, "");
  NodeStatusConfig c;

  auto server = root.section("server");
  // server is the one required section; every other key has a default.
  if (!server) throw ConfigError("missing configuration key server");
  if (auto v = server->text("folder")) c.server.folder = *v;
  if (auto v = server->text("dataFolder")) c.server.data_folder = *v;
  if (auto v = server->integer("port", 1, 65535)) c.server.port = static_cast<int>(*v);
  if (auto v = server->text("host")) c.server.host = *v;
  if (auto auth = server->section("auth")) {
    // An empty text counts as not given, so an empty password never opens the server.
    auto given = [](std::optional<std::string> v) { return v && !v->empty() ? v : std::nullopt; };
    c.server.auth.username = given(auth->text("username"));
    c.server.auth.password = given(auth->text("password"));
    // The hash value is stored as given, without any check here.
    if (auto v = auth->text("hash")) c.server.auth.hash = *v;
  }

  c.commands = command_list(root);
  if (auto v = root.seconds("firstSleep", 0)) c.first_sleep = *v;
  // A zero wait would run the commands back to back for ever.
  if (auto v = root.seconds("sleepTime", 1)) c.sleep_time = *v;
  if (auto v = root.boolean("scheduledSaltUpdates")) c.scheduled_salt_updates = *v;
  if (auto v = root.integer("saltPingCacheEvictSeconds", 0, kMaxSeconds)) c.salt_ping_cache_evict_seconds = *v;
  if (auto ping = root.section("saltPing")) {
    SaltPingConfig p;
    if (auto v = ping->boolean("enabled")) p.enabled = *v;
    if (auto v = ping->seconds("firstSleep", 0)) p.first_sleep = *v;
    if (auto v = ping->seconds("sleepTime", 1)) p.sleep_time = *v;
    // The section's presence alone sets salt_ping, even with enabled false; whether the ping runs
    // is left to salt_ping_enabled().
    c.salt_ping = p;
  }
  return c;
}

NodeStatusConfig load_node_status_config(const std::filesystem::path& path) {
  Json document;
  try {
    document = utils::load_yaml_file_as_json(path);
  } catch (const std::exception& e) {
    // Any read or YAML error becomes a ConfigError, so callers handle one error type for a bad
    // configuration.
    throw ConfigError(e.what());
  }
  return parse_node_status_config(document);
}

std::vector<std::string> config_warnings(const NodeStatusConfig& config) {
  std::vector<std::string> warnings;
  const AuthConfig& auth = config.server.auth;
  // A name without a password is reported, since authentication then stays off.
  if (auth.username && !auth.password)
    warnings.push_back("server.auth.username is set without server.auth.password: authentication stays off");
  // Serving without authentication on a host that is not loopback is only warned about, never
  // refused.
  if (!auth.enabled() && !is_loopback_host(config.server.host))
    warnings.push_back("The node status monitor listens on " + config.server.host +
                       " without authentication: every report is readable by anyone who can reach port " +
                       std::to_string(config.server.port));
  // With SHA-256 the stored password must look like a digest; otherwise no presented password's
  // digest can ever equal it.
  if (auth.enabled() && auth.sha256() && !is_lower_hex_digest(*auth.password))
    warnings.push_back(
        "server.auth.password is not a SHA-256 digest (64 lower-case hexadecimal digits): no password can match it");
  return warnings;
}

}  // namespace vela::nodestatus
