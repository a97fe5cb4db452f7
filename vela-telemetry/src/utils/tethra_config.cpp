/*
 * Reads the tunnel agent's configuration and answers relay, proxy and certificate questions from
 * it. The constructor picks the source: the skyhop file, with multi-line values, plus its proxy
 * file when the skyhop file exists, otherwise the v2 file. It falls back to the version 1 tunnel
 * file and ssh files only when no v2 value was read. Values go into the v2_ or v1_ maps by name;
 * v2_sources_ records each v2 key's file for messages, and relay_host_port_ is refreshed whenever
 * the relay key is stored. get_tethra_v2_certs may write PEM values to private files that
 * cert_files_ owns until cleanup_skyhop_tmp_certs removes them.
 */
#include "utils/tethra_config.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "utils/agent_config_file.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/text.hpp"
#include "utils/text_format.hpp"

namespace vela::utils {
namespace {

const Logger& logger() {
  static const Logger log("utils.tethra_config");
  return log;
}

constexpr std::string_view kTripleQuote = "\"\"\"";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::size_t kPemLineLength = 79;

// substr clamps to the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string trim_right(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// The five-digit cap keeps std::stoi in range; the range check then rejects 0 and 65536 to 99999.
// Leading zeros pass ("080" is 80), while signs and blanks fail the digit test.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

// "ProxyCommand /usr/bin/corkscrew <host> <port>": the first occurrence with both words.
std::pair<std::string, std::string> corkscrew_proxy(std::string_view ssh_config) {
  // For "ProxyCommand /usr/bin/corkscrew proxy 3128 %h %p" the result is ("proxy", "3128"). An
  // occurrence whose host is not followed by a space character (a tab fails) or that has no port
  // word is skipped, and the search resumes one character later; no match gives two empty texts.
  constexpr std::string_view prefix = "ProxyCommand /usr/bin/corkscrew ";
  auto is_word = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
  for (auto at = ssh_config.find(prefix); at != std::string_view::npos; at = ssh_config.find(prefix, at + 1)) {
    std::size_t i = at + prefix.size();
    std::size_t host_start = i;
    while (i < ssh_config.size() && is_word(ssh_config[i])) ++i;
    if (i == host_start || i >= ssh_config.size() || ssh_config[i] != ' ') continue;
    std::size_t port_start = ++i;
    while (i < ssh_config.size() && is_word(ssh_config[i])) ++i;
    if (i == port_start) continue;
    // port_start - 1 is the single space after the host, so the host length excludes it.
    return {std::string(ssh_config.substr(host_start, port_start - 1 - host_start)),
            std::string(ssh_config.substr(port_start, i - port_start))};
  }
  return {};
}

// An ssh file of the version 1 agent: a file that is missing or may not be read counts as empty.
std::string optional_ssh_file(const std::filesystem::path& path) {
  // Both an absent file (an empty optional) and a ConfigReadError give ""; other exceptions
  // propagate.
  try {
    return read_config_file(path).value_or("");
  } catch (const ConfigReadError& e) {
    logger().debug(e.what());
    return {};
  }
}

// skyhop_key and v2_key are the two names key_for chooses between. `suffix` ends the temporary
// file name, and `message` is a runtime format string filled with the key and then the file path.
struct CertRole {
  const char* skyhop_key;
  const char* v2_key;
  const char* suffix;
  const char* message;  // {} key, {} file
};
// The order is the order of the three paths get_tethra_v2_certs returns: index i fills found[i].
constexpr CertRole kCertRoles[] = {
    {"relayServerCertificate", "trustedServerCertificatePath", "-tmp.crt",
     "Cacert value is multiline for {}. Writing content to {}."},
    {"clientAuthenticationCertificate", "certificatePath", "-tmp.crt",
     "Cert value is multiline for {}. Writing content to {}."},
    {"clientAuthenticationKey", "keyPath", "-tmp.key", "Key value is multiline for {}. Writing content to {}."},
};

}  // namespace

std::pair<std::string, std::string> relay_host_and_port(std::string_view relay_url) {
  std::string_view address = relay_url;
  std::string port;
  if (auto at = relay_url.find("http://"); at != std::string_view::npos) {
    address = relay_url.substr(at + 7);
    port = "80";
  } else if (at = relay_url.find("https://"); at != std::string_view::npos) {
    address = relay_url.substr(at + 8);
    port = "443";
  }
  address = address.substr(0, address.find_first_of("/?#"));
  std::string_view host = address;
  std::string_view rest;
  if (starts_with(address, "[")) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return {"", ""};
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {std::string(host), ""};
  } else if (auto colon = address.find(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    rest = address.substr(colon);
  }
  if (!rest.empty()) {
    rest.remove_prefix(1);
    port = std::string(rest.substr(0, rest.find(':')));
  }
  if (!valid_port(port)) port.clear();
  return {std::string(host), port};
}

// Text without "-----" is returned unchanged. Otherwise each complete block is rebuilt with the
// white space removed from its body and the body rewrapped to kPemLineLength characters per line,
// with blocks joined by one newline and no newline after the last END line; text outside blocks is
// dropped. "-----BEGIN CERTIFICATE----- AAAA BBBB -----END CERTIFICATE-----" becomes "-----BEGIN
// CERTIFICATE-----\nAAAABBBB\n-----END CERTIFICATE-----". When no block is complete the result is
// nullopt, even though the text has dashes.
std::optional<std::string> format_cert(std::string_view text, std::size_t* broken_blocks) {
  if (broken_blocks) *broken_blocks = 0;
  if (text.find(kPemDashes) == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t blocks = 0;
  std::size_t pos = 0;
  // Each search starts at `pos`: after a complete block that is its END line's end, after a broken
  // one its body start.
  for (auto begin = text.find(kPemBegin); begin != std::string_view::npos; begin = text.find(kPemBegin, pos)) {
    std::size_t label_start = begin + kPemBegin.size();
    std::size_t label_end = text.find(kPemDashes, label_start);
    // A label without closing dashes ends the whole scan, because nothing later can be framed.
    if (label_end == std::string_view::npos) {
      if (broken_blocks) ++*broken_blocks;
      break;
    }
    std::string_view label = text.substr(label_start, label_end - label_start);
    std::size_t body_start = label_end + kPemDashes.size();
    std::string end_line = fmt::format("-----END {}-----", label);
    std::size_t end = text.find(end_line, body_start);
    std::size_t next_begin = text.find(kPemBegin, body_start);
    // A BEGIN before the matching END means this block has no END of its own; it is counted as
    // broken, and the later BEGIN is tried as its own block.
    if (end == std::string_view::npos || (next_begin != std::string_view::npos && next_begin < end)) {
      if (broken_blocks) ++*broken_blocks;
      pos = body_start;
      continue;
    }
    std::string body;
    for (char c : text.substr(body_start, end - body_start))
      if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    // blocks++ is non-zero from the second block on, so the separator goes only between blocks.
    if (blocks++) out += '\n';
    out += fmt::format("-----BEGIN {}-----\n", label);
    for (std::size_t i = 0; i < body.size(); i += kPemLineLength) {
      out.append(body, i, kPemLineLength);
      out += '\n';
    }
    out += end_line;
    pos = end + end_line.size();
  }
  if (blocks == 0) return std::nullopt;
  return out;
}

TethraConfigHolder::TethraConfigHolder(std::filesystem::path v2_config, std::filesystem::path skyhop_config,
                                       std::filesystem::path skyhop_proxy_config, TethraSystemPaths system)
    : v2_config_(std::move(v2_config)),
      skyhop_config_(std::move(skyhop_config)),
      skyhop_proxy_config_(std::move(skyhop_proxy_config)),
      system_(std::move(system)) {
  // The proxy file is read after the skyhop file, so its values overwrite same-named keys in v2_.
  skyhop_ = config_file_exists(skyhop_config_);
  if (skyhop_) {
    read_v2_config(skyhop_config_, true);
    read_skyhop_proxy_config(skyhop_proxy_config_);
  } else {
    read_v2_config(v2_config_, false);
  }
  // The version 1 files are read only when no v2 value was stored; a missing tunnel file leaves
  // v1_ empty.
  if (v2_.empty()) {
    if (auto text = read_config_file(system_.tunnel_file)) read_v1_config(*text);
  }
}

// A later line with the same key overwrites the earlier value. Refreshing relay_host_port_ here
// means get_host_and_port never parses the URL itself.
void TethraConfigHolder::store_v2(const std::string& key, std::string value, const std::filesystem::path& source) {
  if (key == key_for("relayServer", "proxy")) relay_host_port_ = relay_host_and_port(value);
  v2_[key] = std::move(value);
  v2_sources_[key] = source;
}

// Multi-line values are accepted only when `multi_line` is set, which the constructor passes for
// the skyhop file alone. Continuation lines are trimmed and joined without a separator, so a PEM
// value loses its line breaks here; format_cert later rebuilds them from the BEGIN and END
// markers.
void TethraConfigHolder::read_v2_config(const std::filesystem::path& file, bool multi_line) {
  auto text = read_config_file(file);
  if (!text) return;
  std::optional<std::string> open_key;
  std::string open_value;
  for (std::string_view raw : config_lines(*text)) {
    std::string line = trim(raw);
    if (open_key) {
      // Only a line ending in """ closes the value; a """ elsewhere in a line is kept as text.
      if (ends_with(line, kTripleQuote)) {
        open_value += without_double_quotes(line);
        store_v2(*open_key, std::move(open_value), file);
        open_key.reset();
        open_value.clear();
      } else {
        open_value += line;
      }
      continue;
    }
    // Cut at the first "=" only: values such as base64 text, URL queries and passwords hold more.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (key.empty()) continue;
    if (multi_line && starts_with(value, kTripleQuote)) {
      // """text""" on one line is complete; otherwise the value runs on to a line ending in """.
      if (!(value.size() >= 2 * kTripleQuote.size() && ends_with(value, kTripleQuote))) {
        logger().debug("Found multiline config with name " + key);
        open_key = key;
        open_value = without_double_quotes(value);
        continue;
      }
    }
    store_v2(key, without_double_quotes(value), file);
  }
  // A value still open at the end of the file is dropped, so it never reaches v2_.
  if (open_key)
    logger().debug(fmt::format("The multi-line value of {} is not closed at the end of {}; it is ignored.", *open_key,
                               file.string()));
}

// No multi-line values here. A non-empty no_proxy is set under both spelling variants, and every
// key, no_proxy included, is also stored in v2_ with this file as its source.
void TethraConfigHolder::read_skyhop_proxy_config(const std::filesystem::path& file) {
  auto text = read_config_file(file);
  if (!text) return;
  for (std::string_view raw : config_lines(*text)) {
    std::string line = trim(raw);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    if (key.empty()) continue;
    std::string value = without_double_quotes(trim(std::string_view(line).substr(eq + 1)));
    if (key == "no_proxy" && !value.empty()) {
      logger().debug("Setting no proxy environment variables as it is found in the configuration: " + value);
      process_env::set("NO_PROXY", value);
      process_env::set("no_proxy", value);
    }
    v2_[key] = std::move(value);
    v2_sources_[key] = file;
  }
}

// Only the right side of names and values is trimmed, so " KEY=v" stores the name " KEY" and "KEY=
// v" stores the value " v".
void TethraConfigHolder::read_v1_config(const std::string& text) {
  for (std::string_view line : config_lines(text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = trim_right(line.substr(0, eq));
    if (name.empty()) continue;
    v1_[name] = trim_right(line.substr(eq + 1));
  }
  auto [host, port] = corkscrew_proxy(optional_ssh_file(system_.ssh_config));
  std::string auth = trim_right(optional_ssh_file(system_.proxy_auth));
  // Everything after the first ":" is the password, which may hold colons of its own.
  auto colon = auth.find(':');
  std::string user = auth.substr(0, colon);
  std::string password = colon == std::string::npos ? std::string() : auth.substr(colon + 1);
  // Only non-empty values are stored, so a same-named line from the tunnel file survives when the
  // ssh files give nothing.
  for (auto& [key, value] : {std::pair{TETHRA_V1_PROXY_HOST, host}, std::pair{TETHRA_V1_PROXY_PORT, port},
                             std::pair{TETHRA_V1_PROXY_USER, user}, std::pair{TETHRA_V1_PROXY_PASSWORD, password}})
    if (!value.empty()) v1_[key] = value;
}

std::pair<std::string, std::string> TethraConfigHolder::get_host_and_port() const {
  // This returns the pair store_v2 cached; it is empty when the relay key was never stored.
  if (is_v2()) return relay_host_port_;
  if (v1_.empty()) return {};
  auto value = [this](const char* key) {
    auto it = v1_.find(key);
    return it == v1_.end() ? std::string() : it->second;
  };
  return {value("TETHRA_HOST"), value("TETHRA_SSH_PORT")};
}

std::optional<std::string> TethraConfigHolder::get_tethra_v2_url() const {
  auto it = v2_.find(key_for("relayServer", "proxy"));
  if (it == v2_.end()) return std::nullopt;
  return it->second;
}

// A value without "://" is refused with a warning. v2_sources_.at cannot throw here, because every
// write to v2_ above also writes v2_sources_ under the same key.
std::optional<ProxySettings> TethraConfigHolder::get_tethra_v2_proxy_settings() const {
  const char* key = key_for("https_proxy", "httpProxyURL");
  auto it = v2_.find(key);
  if (it == v2_.end() || it->second.empty()) return std::nullopt;
  if (it->second.find("://") == std::string::npos) {
    logger().warning(fmt::format("Ignoring \"{}\" of {}: the proxy URL has no scheme (such as http://)", key,
                                 v2_sources_.at(key).string()));
    return std::nullopt;
  }
  return ProxySettings(it->second);
}

TethraConfigHolder::V1Proxy TethraConfigHolder::get_tethra_v1_proxy_settings() const {
  auto value = [this](const char* key) -> std::optional<std::string> {
    auto it = v1_.find(key);
    if (it == v1_.end()) return std::nullopt;
    return it->second;
  };
  return {value(TETHRA_V1_PROXY_HOST), value(TETHRA_V1_PROXY_PORT), value(TETHRA_V1_PROXY_USER),
          value(TETHRA_V1_PROXY_PASSWORD)};
}

// Broken blocks are only logged, and any complete ones are still written. With no complete block
// the function returns false before writing or closing the file.
bool TethraConfigHolder::write_cert(std::string_view pem_text, PrivateFile& file, std::string_view name) {
  std::size_t broken = 0;
  auto formatted = format_cert(pem_text, &broken);
  if (broken > 0)
    logger().error(fmt::format("The value of {} holds {} PEM block(s) without an end line; they are left out.", name,
                               broken));
  if (!formatted) {
    logger().error(fmt::format("The value of {} holds no complete PEM block; no file is written for it.", name));
    return false;
  }
  file.write(*formatted);
  file.close();
  return true;
}

// For each role, a value beginning with "-----" is taken as PEM text and written to a new private
// file in cert_dir named after the key; any other value is taken as a path and kept only when it
// exists, with errors from exists counting as absent. Each call writes new files and appends them
// to cert_files_.
TethraCerts TethraConfigHolder::get_tethra_v2_certs() {
  std::optional<std::filesystem::path> found[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const CertRole& role = kCertRoles[i];
    const std::string key = key_for(role.skyhop_key, role.v2_key);
    auto it = v2_.find(key);
    if (it == v2_.end()) continue;
    const std::string& value = it->second;
    if (starts_with(value, kPemDashes)) {
      PrivateFile file = PrivateFile::create(system_.cert_dir, key + "-", role.suffix);
      logger().debug(fmt::format(fmt::runtime(role.message), key, file.path().string()));
      if (!write_cert(value, file, key)) continue;  // the empty file goes with `file`
      found[i] = file.path();
      cert_files_.push_back(std::move(file));
    } else {
      std::error_code ec;
      if (!value.empty() && std::filesystem::exists(value, ec)) found[i] = value;
    }
  }
  return {found[0], found[1], found[2]};
}

// Only removals that succeed are logged; the list is cleared either way.
void TethraConfigHolder::cleanup_skyhop_tmp_certs() {
  for (auto& file : cert_files_) {
    std::string path = file.path().string();
    if (file.remove()) logger().debug(fmt::format("Deleting temporal {} file.", path));
  }
  cert_files_.clear();
}

// Only ConfigPermissionError turns into the superuser message and ExitRequest{1}, with its own
// text kept at debug level; other errors propagate unchanged.
TethraConfigHolder load_tethra_config_for_check(std::filesystem::path v2_config, std::filesystem::path skyhop_config,
                                                std::filesystem::path skyhop_proxy_config, TethraSystemPaths system) {
  try {
    return TethraConfigHolder(std::move(v2_config), std::move(skyhop_config), std::move(skyhop_proxy_config),
                              std::move(system));
  } catch (const ConfigPermissionError& e) {
    logger().debug(e.what());
    logger().error(fail_message(SUPERUSER_MESSAGE));
    throw ExitRequest{1};
  }
}

}  // namespace vela::utils
