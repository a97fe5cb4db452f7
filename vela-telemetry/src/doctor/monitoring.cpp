/*
 * Runs the monitoring status check: reads the Prometheus and request signer YAML files as JSON,
 * works out from them which exporters, remote write endpoint and local request signer to look at,
 * then probes each one over HTTP and asks systemctl about the stack's services. monitoring_status
 * runs these in a fixed order: load_config, monitoring_targets, the scrape tests (which fill
 * RequestedMetrics while lines stream in), the service states, the remote endpoint check and last
 * the signer counters. The signer counters come last because they are read only after the service
 * loop has recorded the signer service's state. Bodies are read in pieces through LineSplitter, so
 * no answer is held whole. Results are printed as tables or, in json mode, gathered into one
 * document that is printed at the end.
 */
#include "doctor/monitoring.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "doctor/network_probes.hpp"
#include "utils/exit_request.hpp"
#include "utils/http_transport.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/proxy_settings.hpp"
#include "utils/response_holder.hpp"
#include "utils/run_command.hpp"
#include "utils/text_format.hpp"
#include "utils/yaml_json.hpp"

namespace vela::doctor {
namespace {

using Json = nlohmann::ordered_json;
namespace http = utils::http;

// Built on first call, as a function-local static, so the order in which statics are constructed
// does not matter.
const utils::Logger& log() {
  static const utils::Logger logger("doctor.monitoring");
  return logger;
}

constexpr const char* NODE_EXPORTER_JOB = "node_exporter";
constexpr const char* VARA_HEALTH_JOB = "vara_health";
constexpr const char* REQUEST_SIGNER_SERVICE = "vela-request-signer";
// These are always queried with systemctl; the request signer service is added only when a
// remote_write URL points at this node.
constexpr const char* MONITORING_SERVICES[] = {"vela-prometheus", "vela-node-exporter", "vela-blackbox-exporter"};
// An exporter that answers with no more sample lines than this is not scraping anything real.
constexpr int MIN_SAMPLE_LINES = 5;
// Of each body line only this much is kept: an endless line costs no more memory than that.
constexpr std::size_t MAX_KEPT_LINE_BYTES = 64 * 1024;
// A password file is a line or two; anything larger is not one.
constexpr std::uintmax_t MAX_PASSWORD_FILE_BYTES = 64 * 1024;

// ---- configuration documents ----

// Keys of the configuration are addressed as "scrape_configs[0].basic_auth" in error texts;
// values never appear there (some are passwords).
class ConfigReader {
 public:
  // file_ is only the label put in front of error texts, such as "the Prometheus configuration",
  // not a path.
  explicit ConfigReader(std::string file) : file_(std::move(file)) {}

  // The member, or null when it is absent or empty.
  static const Json* member(const Json& object, const char* key) {
    // A null document (a missing file) or any other non-object reads as having no keys, so every
    // typed lookup on it yields null.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // An explicit YAML null, such as "scheme:" with no value, counts as absent, so the callers'
    // value_or defaults apply.
    return it == object.end() || it->is_null() ? nullptr : &*it;
  }
  const Json* mapping(const Json& object, const char* key, const std::string& where) const {
    return typed(object, key, where, Json::value_t::object, "a mapping");
  }
  const Json* list(const Json& object, const char* key, const std::string& where) const {
    return typed(object, key, where, Json::value_t::array, "a list");
  }
  std::optional<std::string> text(const Json& object, const char* key, const std::string& where) const {
    // A YAML value such as 1234 loads as a number and is rejected here rather than converted; the
    // wanted-kind text asks the user to quote it.
    const Json* value = typed(object, key, where, Json::value_t::string, "a text (quote it)");
    return value ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
  }
  [[noreturn]] void wrong_kind(const std::string& where, const char* wanted, const Json& got) const {
    // Only the type name of the offending value goes into the message, never its content, so a
    // password of the wrong kind is not echoed.
    throw std::runtime_error(fmt::format("{}: \"{}\" must be {}, got {}", file_, where, wanted, got.type_name()));
  }

 private:
  const Json* typed(const Json& object, const char* key, const std::string& where, Json::value_t type,
                    const char* wanted) const {
    const Json* value = member(object, key);
    // The reported path joins where and key, e.g. where "scrape_configs[2]" and key "scheme" give
    // "scrape_configs[2].scheme".
    if (value && value->type() != type) wrong_kind(join(where, key), wanted, *value);
    return value;
  }
  static std::string join(const std::string& where, const char* key) {
    // At the top level where is empty, so the key is reported bare, as "remote_write" and not
    // ".remote_write".
    return where.empty() ? std::string(key) : where + "." + key;
  }

  std::string file_;
};

// The document of a configuration file; null when the file does not exist or is empty.
Json load_config(const std::string& path, const char* what) {
  // ec absorbs a failed status: not_found means no file, while any other failure gives a type that
  // is not a regular file and is reported as "is not a file".
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return nullptr;
  Json document;
  try {
    if (!std::filesystem::is_regular_file(status)) throw std::runtime_error(path + " is not a file");
    // Loader errors are wrapped with `what`, so the user sees which of the two files failed.
    document = utils::load_yaml_file_as_json(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Cannot read the {}: {}", what, e.what()));
  }
  // A null document is returned as is and means "not configured"; a top-level list or scalar is
  // rejected because every reader below expects a mapping.
  if (!document.is_null() && !document.is_object()) {
    throw std::runtime_error(fmt::format("Cannot read the {}: {} must hold a mapping, got {}", what, path,
                                         document.type_name()));
  }
  return document;
}

// The file's content with every line feed removed; none when the file does not exist.
std::optional<std::string> read_password_file(const std::string& path) {
  std::error_code ec;
  // A missing path or a non-regular one, such as a directory, gives no password instead of an
  // error; the username is then sent with an empty password.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before reading, so an oversized file is never loaded.
  if (ec || size > MAX_PASSWORD_FILE_BYTES) {
    throw std::runtime_error(fmt::format("Cannot read the password file {}: {}", path,
                                         ec ? ec.message() : "larger than a password file can be"));
  }
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets both eof and fail; only a failure without eof is a real read error.
  if (!in && !in.eof()) throw std::runtime_error("Cannot read the password file " + path);
  // Every line feed is dropped, not just the last, so "secret\n" becomes "secret"; a carriage
  // return is kept.
  content.erase(std::remove(content.begin(), content.end(), '\n'), content.end());
  return content;
}

// Only the first target of the first static_configs entry is used. targets may be a single text or
// a list; a missing key or an empty list leaves target unset, which test_metrics_endpoint then
// reports as naming no target.
ScrapeJob scrape_job(const ConfigReader& reader, const Json& job, const std::string& where) {
  ScrapeJob out;
  // The default is http when the key is absent or null; the value is only checked later, in
  // test_metrics_endpoint.
  out.scheme = reader.text(job, "scheme", where).value_or("http");
  // A password without a username is kept but never sent, because credentials() needs a user.
  if (const Json* auth = reader.mapping(job, "basic_auth", where)) {
    out.user = reader.text(*auth, "username", where + ".basic_auth");
    out.password = reader.text(*auth, "password", where + ".basic_auth");
  }
  const Json* statics = reader.list(job, "static_configs", where);
  if (!statics || statics->empty()) return out;
  const std::string first = where + ".static_configs[0]";
  if (!(*statics)[0].is_object()) reader.wrong_kind(first, "a mapping", (*statics)[0]);
  const Json* targets = ConfigReader::member((*statics)[0], "targets");
  if (!targets) return out;
  const Json* target = targets;
  if (targets->is_array()) {
    if (targets->empty()) return out;
    target = &(*targets)[0];
  }
  if (!target->is_string()) reader.wrong_kind(first + ".targets", "a text or a list of texts", *target);
  out.target = target->get<std::string>();
  return out;
}

// ---- streamed bodies ----

// Cuts a body that arrives in pieces into lines (without "\r\n" / "\n"), keeping at most
// MAX_KEPT_LINE_BYTES of each; `cut` tells the reader that the line went on past that.
class LineSplitter {
 public:
  template <typename OnLine>
  void feed(std::string_view piece, OnLine&& on_line) {
    // A piece may hold several line ends or none. Text after the last '\n' stays in line_ until
    // the next piece or finish(), e.g. pieces "ab" and "c\nd" deliver "abc" and leave "d" open.
    while (!piece.empty()) {
      const auto end = piece.find('\n');
      keep(piece.substr(0, end));
      if (end == std::string_view::npos) return;
      deliver(on_line);
      piece.remove_prefix(end + 1);
    }
  }
  template <typename OnLine>
  void finish(OnLine&& on_line) {
    // open_ tells a real unterminated last line apart from nothing at all, so a body ending in
    // "\n" yields no extra empty line, while "a\n\n" yields "a" and then "".
    if (open_) deliver(on_line);
  }

 private:
  void keep(std::string_view part) {
    open_ = true;
    // room never underflows, because the append below never lets line_ grow past
    // MAX_KEPT_LINE_BYTES; once the line is full, room is 0 and every further non-empty part only
    // sets cut_.
    const std::size_t room = MAX_KEPT_LINE_BYTES - line_.size();
    if (part.size() > room) cut_ = true;
    line_.append(part.substr(0, room));
  }
  template <typename OnLine>
  void deliver(OnLine& on_line) {
    std::string_view line = line_;
    // The '\r' is stripped only from whole lines, because the last kept byte of a cut line is not
    // its real end.
    if (!cut_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line, cut_);
    // The buffer is reset right after the callback, so on_line must not keep the view beyond its
    // call.
    line_.clear();
    cut_ = false;
    open_ = false;
  }

  std::string line_;
  bool cut_ = false;
  bool open_ = false;
};

// Local endpoints: straight there (never through a proxy that would see their credentials),
// without certificate checks.
http::Transport local_transport(std::chrono::milliseconds limit) {
  http::TransportSettings settings;
  settings.proxy = http::ProxyConfig{};
  settings.tls.verify = false;
  // The total limit also covers streaming the body, so a slow exporter cannot hold one check
  // longer than limit.
  settings.connect_timeout = limit;
  settings.total_timeout = limit;
  return http::Transport(settings);
}

// No username means no basic credentials at all, even when a password is set; a username alone
// goes with an empty password.
std::optional<std::pair<std::string, std::string>> credentials(const std::optional<std::string>& user,
                                                               const std::optional<std::string>& password) {
  if (!user) return std::nullopt;
  return std::make_pair(*user, password.value_or(""));
}

// Any answer from 200 through 498 except 403 counts as reachable. For example, 401 and 405 pass,
// while 403, 503 and any 1xx fail.
bool accepted_status(long status) { return status >= 200 && status <= 498 && status != 403; }

// The value after the first "} " when it is digits only (and fits).
std::optional<std::int64_t> counter_value(std::string_view line) {
  // The value follows the label set, e.g. `requests_total{status_code="200"} 17` gives 17. A
  // trailing timestamp, a decimal value or a line without labels gives none.
  const auto brace = line.find("} ");
  if (brace == std::string_view::npos) return std::nullopt;
  const std::string_view value = line.substr(brace + 2);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t number = 0;
  // Twenty digits can still exceed int64; from_chars reports that as out of range, so such lines
  // are skipped rather than wrapped.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

void add_to(std::int64_t& sum, std::int64_t value) {
  // Saturates at the int64 maximum instead of wrapping, so large counters never turn a sum
  // negative.
  if (__builtin_add_overflow(sum, value, &sum)) sum = std::numeric_limits<std::int64_t>::max();
}

// Sets the proxy variables for one check and blanks them again afterwards.
class ProxyEnvironment {
 public:
  // Only non-empty values are set and recorded, so the destructor blanks just those. Both
  // spellings are set, so a client that reads either one gets the value.
  ProxyEnvironment(const std::string& proxy_url, const std::string& no_proxy) {
    if (!no_proxy.empty()) set({"NO_PROXY", "no_proxy"}, no_proxy);
    if (!proxy_url.empty()) set({"HTTPS_PROXY", "https_proxy"}, proxy_url);
  }
  ~ProxyEnvironment() {
    // Runs on every exit from remote_metrics_health_check, including a thrown TransportError, so
    // the variables are blanked once that request is over.
    for (const auto& name : names_) utils::process_env::set(name, "");
  }
  // Not copyable, because a copy would blank the same variables a second time.
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  void set(std::initializer_list<const char*> names, const std::string& value) {
    for (const char* name : names) {
      utils::process_env::set(name, value);
      names_.emplace_back(name);
    }
  }
  std::vector<std::string> names_;
};

// Turns a transport failure into the text shown in the code column; TLS and proxy failures read
// the same as a refused connection.
std::string failure_code(const http::TransportError& e) {
  using Kind = http::TransportError::Kind;
  switch (e.kind()) {
    case Kind::Timeout: return "UNKNOWN (Timeout)";
    // Connected, then no HTTP answer that could be read.
    case Kind::Connect: return e.established() ? "UNKNOWN (Http Error)" : "UNKNOWN (Connection Error)";
    case Kind::Tls:
    case Kind::Proxy: return "UNKNOWN (Connection Error)";
    default: return "UNKNOWN (Request Error)";
  }
}

// The five-digit limit is checked before stoi, so stoi never gets a value that could overflow int.
// "", "0" and "65536" are rejected, and "08080" passes as 8080.
bool is_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int port = std::stoi(text);
  return port > 0 && port <= 65535;
}

}  // namespace

// ---- helpers ----

RequestedMetrics::RequestedMetrics(const std::optional<std::string>& names) {
  // Without the option names_ stays empty, so the pattern table is not shown.
  if (!names) return;
  std::string_view rest = *names;
  while (true) {
    const auto comma = rest.find(',');
    // Names are not trimmed: "a, b" yields "a" and " b".
    const std::string name(rest.substr(0, comma));
    // The linear search keeps the first occurrence and the given order, so "x,y,x" gives x, then
    // y.
    const bool known = std::any_of(names_.begin(), names_.end(), [&](const auto& n) { return n.first == name; });
    if (!name.empty() && !known) names_.emplace_back(name, false);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

void RequestedMetrics::match(std::string_view sample_line) {
  for (auto& [name, found] : names_) {
    // This is a prefix test, so "node_cpu" is marked by a "node_cpu_seconds_total" line. A name
    // that is already found is not tested again.
    if (!found && sample_line.substr(0, name.size()) == name) found = true;
  }
}

bool is_local_url(const std::string& url) {
  // A URL that cannot be parsed counts as remote.
  const auto target = utils::parse_url_target(url);
  if (!target) return false;
  if (target->host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, target->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // IN6_IS_ADDR_LOOPBACK accepts only ::1.
  return ::inet_pton(AF_INET6, target->host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool test_metrics_endpoint(const ScrapeJob& job, RequestedMetrics& metrics, std::chrono::milliseconds limit) {
  if (!job.target) {
    log().debug("The scrape job names no target");
    return false;
  }
  // The port is everything after the first colon: "host:9100" gives "9100", while a target with no
  // colon, or "host:9100:x", fails is_port.
  const auto colon = job.target->find(':');
  const std::string port = colon == std::string::npos ? "" : job.target->substr(colon + 1);
  // Only a port may follow "localhost:", or the credentials would go elsewhere.
  if (!is_port(port) || (job.scheme != "http" && job.scheme != "https")) {
    log().debug(fmt::format("Cannot scrape target {} with scheme {}", *job.target, job.scheme));
    return false;
  }
  http::Request request;
  // The target's host is dropped; the request always goes to localhost on that port.
  request.url = job.scheme + "://localhost:" + port + "/metrics";
  request.basic_auth = credentials(job.user, job.password);
  int samples = 0;
  LineSplitter lines;
  // The cut flag is ignored: a truncated sample line still counts and is matched by its kept
  // prefix, which is enough for a prefix test.
  auto on_line = [&](std::string_view line, bool) {
    if (line.empty() || line.front() == '#') return;
    ++samples;
    metrics.match(line);
  };
  request.body_reader = [&](long status, std::string_view piece) {
    // Returning false on a status other than 200 tells the transport to stop reading; the status
    // check after perform then reports it.
    if (status != 200) return false;
    lines.feed(piece, on_line);
    return true;
  };
  try {
    auto transport = local_transport(limit);
    const auto response = transport.perform(request);
    if (response.status != 200) {
      log().debug(fmt::format("{} answered {}", request.url, response.status));
      return false;
    }
    // Reached only after a 200 answer that did not throw, so an unterminated last sample line is
    // counted once.
    lines.finish(on_line);
  } catch (const http::TransportError& e) {
    log().debug(fmt::format("Scraping {} failed: {}", request.url, e.what()));
    return false;
  }
  log().debug(fmt::format("{} gave {} sample lines", request.url, samples));
  // The test is strictly greater: exactly 5 sample lines fail and 6 pass. Comment lines and empty
  // lines do not count.
  return samples > MIN_SAMPLE_LINES;
}

RequestSignerMetrics get_request_signer_metrics(const std::string& url, const std::optional<std::string>& user,
                                                const std::optional<std::string>& password,
                                                std::chrono::milliseconds limit) {
  // Starts as OK with zero sums; the failure paths return a default RequestSignerMetrics instead,
  // whose NOK status makes the caller hide the counts.
  RequestSignerMetrics counts{"OK", 0, 0};
  http::Request request;
  request.url = url;
  request.basic_auth = credentials(user, password);
  LineSplitter lines;
  auto on_line = [&](std::string_view line, bool cut) {
    if (cut) return;  // its value is not all there
    auto has = [&](std::string_view text) { return line.find(text) != std::string_view::npos; };
    std::int64_t* sum = nullptr;
    // The code's first digit picks the sum: status_code="204" adds to successes and "503" to
    // errors. Lines without such a label add nothing.
    if (has("status_code=\"2") || has("status_code=\"3")) sum = &counts.success_count;
    else if (has("status_code=\"4") || has("status_code=\"5")) sum = &counts.error_count;
    if (!sum) return;
    if (auto value = counter_value(line)) add_to(*sum, *value);
  };
  request.body_reader = [&](long status, std::string_view piece) {
    // Uses the same rule as the final status check, so a 404 body is parsed too and yields OK with
    // zero counts unless it holds matching lines.
    if (!accepted_status(status)) return false;
    lines.feed(piece, on_line);
    return true;
  };
  try {
    auto transport = local_transport(limit);
    const auto response = transport.perform(request);
    if (!accepted_status(response.status)) {
      log().debug(fmt::format("{} answered {}", http::redact_url(url), response.status));
      // return {} gives the NOK default, not the partly summed counts.
      return {};
    }
    lines.finish(on_line);
  } catch (const http::TransportError& e) {
    log().debug(fmt::format("Reading the request signer metrics failed: {}", e.what()));
    return {};
  }
  return counts;
}

EndpointCheck remote_metrics_health_check(const std::string& url, const std::string& proxy_url,
                                          const std::string& no_proxy, std::chrono::milliseconds limit) {
  EndpointCheck check;
  // Declared before the request, so the variables are in place for perform and are blanked when
  // the function returns.
  ProxyEnvironment environment(proxy_url, no_proxy);
  http::Request request;
  request.url = url;
  request.connect_timeout = limit;
  request.total_timeout = limit;
  request.follow_redirects = true;
  // The status is all that counts: the body is not read.
  request.body_reader = [](long, std::string_view) { return false; };
  try {
    // Uses the shared transport rather than local_transport, whose empty proxy configuration would
    // keep the environment set above from applying.
    const auto response = http::shared_transport().perform(request);
    // code holds the number for any answer, even a failing one, so the table can show 503 next to
    // NOK.
    check.code = response.status;
    if (accepted_status(response.status)) check.status = "OK";
  } catch (const http::TransportError& e) {
    log().debug(fmt::format("Remote write endpoint check failed: {}", e.what()));
    // code then becomes a text such as "UNKNOWN (Timeout)", and status stays NOK.
    check.code = failure_code(e);
  }
  return check;
}

MonitoringTargets monitoring_targets(const Json& prometheus, const Json& request_signer,
                                     const std::optional<std::string>& remote_write_url) {
  MonitoringTargets t;
  // The remote_write_url option wins over the signer's endpoint, but a non-local remote_write URL
  // in the Prometheus file, read below, overrides both.
  if (remote_write_url) t.remote_url = get_base_url(*remote_write_url);

  if (request_signer.is_object()) {
    const ConfigReader reader("the request signer configuration");
    const auto endpoint = reader.text(request_signer, "endpoint", "");
    if (!remote_write_url && endpoint && !endpoint->empty()) t.remote_url = get_base_url(*endpoint);
    // Proxy settings come only from the signer file; a missing key leaves the value empty, which
    // ProxyEnvironment treats as not set.
    if (const Json* proxy = reader.mapping(request_signer, "proxy", "")) {
      t.remote_proxy_url = reader.text(*proxy, "https_proxy", "proxy").value_or("");
      t.remote_no_proxy = reader.text(*proxy, "no_proxy", "proxy").value_or("");
    }
  }

  const ConfigReader reader("the Prometheus configuration");
  const Json* scrape_configs = reader.list(prometheus, "scrape_configs", "");
  const Json* remote_write = reader.list(prometheus, "remote_write", "");
  // Without both lists nothing more is read and monitoring_configured stays false; a remote_url
  // taken from above is still returned.
  if (!scrape_configs || !remote_write) return t;
  t.monitoring_configured = true;

  // Later entries overwrite what earlier ones set, so two remote entries leave the second one's
  // base URL, and two local ones leave the second one's credentials.
  for (std::size_t i = 0; i < remote_write->size(); ++i) {
    const Json& entry = (*remote_write)[i];
    const std::string where = fmt::format("remote_write[{}]", i);
    if (!entry.is_object()) reader.wrong_kind(where, "a mapping", entry);
    const auto url = reader.text(entry, "url", where);
    if (!url) continue;
    if (!is_local_url(*url)) {
      t.remote_url = get_base_url(*url);
      continue;
    }
    t.uses_request_signer = true;
    t.request_signer_metrics_url = get_base_url(*url) + "/metrics";
    if (const Json* auth = reader.mapping(entry, "basic_auth", where)) {
      t.request_signer_user = reader.text(*auth, "username", where + ".basic_auth");
      if (auto file = reader.text(*auth, "password_file", where + ".basic_auth")) {
        // Only password_file is read in this block. A missing file leaves the password unset,
        // while an oversized or unreadable one throws.
        t.request_signer_password = read_password_file(*file);
      }
    }
  }

  for (std::size_t i = 0; i < scrape_configs->size(); ++i) {
    const Json& job = (*scrape_configs)[i];
    const std::string where = fmt::format("scrape_configs[{}]", i);
    if (!job.is_object()) reader.wrong_kind(where, "a mapping", job);
    const auto name = reader.text(job, "job_name", where);
    // An entry without job_name is nullopt and matches neither job; when a job name repeats, the
    // last entry wins.
    if (name == NODE_EXPORTER_JOB) t.node_exporter = scrape_job(reader, job, where);
    if (name == VARA_HEALTH_JOB) t.vara_health = scrape_job(reader, job, where);
  }
  return t;
}

// ---- the command ----

void monitoring_status(const MonitoringStatusOptions& options, const MonitoringCheckSettings& settings) {
  // Any format other than "json" is table mode.
  const bool json = options.format == "json";
  auto word = [json](bool ok) -> std::string {
    if (json) return ok ? "OK" : "NOK";
    return ok ? utils::success_message("[OK]") : utils::fail_message("[NOK]");
  };
  // In json mode nothing is printed per section; everything goes into result and is printed once
  // at the end.
  auto show = [json](const char* title, const Json& table) {
    if (json) return;
    log().info(title);
    log().info(utils::ResponseHolder(table).to_table());
  };

  RequestedMetrics metrics(options.metrics);
  const Json prometheus = load_config(options.config, "Prometheus configuration");
  const Json signer = load_config(options.request_signer_config, "request signer configuration");
  const MonitoringTargets targets = monitoring_targets(prometheus, signer, options.remote_write_url);

  Json result = Json::object();
  // Set only when the service loop queried the signer service; the signer section below needs it.
  std::optional<bool> signer_service_ok;
  if (targets.monitoring_configured) {
    Json scrapping = Json::object();
    // Holds references to the optional jobs next to their table title and json key.
    const std::pair<const std::optional<ScrapeJob>&, std::pair<const char*, const char*>> jobs[] = {
        {targets.node_exporter, {"Node exporter", "node-exporter"}},
        {targets.vara_health, {"VARA exporter", "vara-exporter"}},
    };
    for (const auto& [job, names] : jobs) {
      if (!job) continue;
      const bool ok = test_metrics_endpoint(*job, metrics, settings.request_limit);
      // A job missing from the configuration gets no row, not a NOK row.
      scrapping[json ? names.second : names.first] = word(ok);
    }
    if (!scrapping.empty()) show("Scrapping tests:", scrapping);

    Json found = Json::object();
    for (const auto& [name, ok] : metrics.names()) found[name] = word(ok);
    // The table is shown only when names were requested, but json always carries a "metrics"
    // object, which is empty if none were given.
    if (!metrics.empty()) show("Metric patterns found:", found);

    std::vector<std::string> services(std::begin(MONITORING_SERVICES), std::end(MONITORING_SERVICES));
    if (targets.uses_request_signer) services.emplace_back(REQUEST_SIGNER_SERVICE);
    Json states = Json::object();
    for (const auto& service : services) {
      log().debug("will run command: systemctl is-active --quiet " + service);
      const auto run = utils::run_command(std::vector<std::string>{settings.systemctl.string(), "is-active", "--quiet", service});
      // Exit status 0 of "systemctl is-active --quiet" means active; any other status is shown as
      // NOK.
      const bool active = run.exit_status == 0;
      if (service == REQUEST_SIGNER_SERVICE) signer_service_ok = active;
      states[service] = word(active);
    }
    show("Service states:", states);

    result["scrapping"] = std::move(scrapping);
    result["metrics"] = std::move(found);
    result["services"] = std::move(states);
  } else if (!json) {
    utils::exit_with_error(log(), "Cannot find monitoring configuration. Exiting ...", 1);
  }

  if (targets.remote_url) {
    const auto check = remote_metrics_health_check(*targets.remote_url, targets.remote_proxy_url,
                                                   targets.remote_no_proxy, settings.request_limit);
    Json endpoint = Json::object();
    endpoint["url"] = http::redact_url(*targets.remote_url);  // never a user:password@ part
    // Only whether a proxy is used is shown, never its URL.
    endpoint["proxy"] = targets.remote_proxy_url.empty() ? "No" : "Yes";
    endpoint["code"] = check.code;
    endpoint["status"] = word(check.status == "OK");
    show("Endpoint details:", endpoint);
    result["endpoint"] = std::move(endpoint);
  }

  // An inactive signer service still gets a section, marked NOK without any request being made,
  // because counters keeps its NOK default.
  if (targets.request_signer_metrics_url && signer_service_ok) {
    Json details = Json::object();
    RequestSignerMetrics counters;
    if (*signer_service_ok) {
      counters = get_request_signer_metrics(*targets.request_signer_metrics_url, targets.request_signer_user,
                                            targets.request_signer_password, settings.request_limit);
    }
    const bool ok = counters.status == "OK";
    if (json) {
      if (ok) {
        details["success_count"] = counters.success_count;
        details["error_count"] = counters.error_count;
      }
      details["status"] = word(ok);
    } else {
      if (ok) {
        details["Successful"] = counters.success_count;
        details["Failed"] = counters.error_count;
      }
      details["Status"] = word(ok);
    }
    show("Request signer details:", details);
    result["request-signer"] = std::move(details);
  }

  // Keys are sorted on output, so the json shows them in sorted order rather than in the order
  // they were inserted.
  if (json) log().info(utils::ResponseHolder(result).to_json(/*pretty=*/true, /*sortKeys=*/true));
}

}  // namespace vela::doctor
