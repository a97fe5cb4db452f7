/*
 * Implements the single reachability probes and the tethra helpers behind the network checks. Each
 * probe first asks a shared ProbeDeadline for a budget. It records itself as missed when no time
 * is left, or when it fails after the deadline has passed, and otherwise runs within that budget.
 * Socket probes resolve names asynchronously, connect non-blocking under poll and, through a
 * proxy, open an HTTP CONNECT tunnel; HTTP probes hand the address and proxy settings to
 * utils::connected. Tethra settings are read into a TethraEndpoint, and tethra_reachable chooses a
 * socket or an HTTPS relay check by version.
 */
#include "doctor/network_probes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "utils/connection.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/proxy_settings.hpp"
#include "utils/text_format.hpp"
#include "utils/unique_fd.hpp"
#include "utils/yaml_json.hpp"

namespace vela::doctor {
namespace {

using namespace std::chrono_literals;
using Clock = ProbeDeadline::Clock;

const utils::Logger& log() {
  static const utils::Logger logger("doctor.network");
  return logger;
}

// Per-probe caps: a probe never gets more than this, even when the deadline has more time left.
constexpr auto HTTP_CHECK_BUDGET = 5s;
constexpr auto SOCKET_CHECK_BUDGET = 3s;

// Converts to poll's int milliseconds. A negative remainder becomes 0, so poll returns at once,
// and anything over one day is capped so the value fits an int.
int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<long long>(d.count(), 0, 24LL * 3600 * 1000));
}

// Accepts only a whole decimal number from 1 to 65535: "8080" gives 8080, while "", "80a", "0" and
// "70000" give nullopt.
std::optional<int> port_number(const std::string& port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
  return value;
}

// Lets a unique_ptr own a getaddrinfo result list and release it with freeaddrinfo.
struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves within the time given. The asynchronous form lets a stalled resolver cost this probe
// its budget instead of the run its answer. A lookup still running at the limit cannot be
// withdrawn from the resolver's helper thread, so its request block is left to it.
AddrInfoList resolve(const std::string& host, int port, int family, std::chrono::milliseconds limit,
                     std::string& error) {
  // Heap-allocated, so the strings, hints and control block the resolver points into stay valid if
  // the request has to be left with it.
  struct Request {
    std::string host, service;
    addrinfo hints{};
    gaicb block{};
  };
  auto request = std::make_unique<Request>();
  request->host = host;
  request->service = std::to_string(port);
  request->hints.ai_family = family;
  request->hints.ai_socktype = SOCK_STREAM;
  request->block.ar_name = request->host.c_str();
  request->block.ar_service = request->service.c_str();
  request->block.ar_request = &request->hints;
  gaicb* list[] = {&request->block};
  // Starts the lookup without waiting. A failure to start is reported at once with the resolver's
  // error text.
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    error = ::gai_strerror(rc);
    return nullptr;
  }
  const auto end = Clock::now() + limit;
  for (;;) {
    int rc = ::gai_error(&request->block);
    // Any state other than in-progress ends the wait: success hands ar_result over to the returned
    // list, and an error returns its text.
    if (rc != EAI_INPROGRESS) {
      if (rc != 0) {
        error = ::gai_strerror(rc);
        return nullptr;
      }
      return AddrInfoList(request->block.ar_result);
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    // Splits the remaining time for gai_suspend, so 1.5e9 ns becomes 1 s and 500000000 ns. Waking
    // early for any reason just loops back to gai_error.
    const timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    ::gai_suspend(list, 1, &wait);
  }
  // A cancelled request is no longer used by the resolver, so the unique_ptr can free it on
  // return.
  if (::gai_cancel(&request->block) == EAI_CANCELED) {
    error = "name resolution timed out";
    return nullptr;
  }
  (void)request.release();  // still in use by the resolver thread
  error = "name resolution timed out";
  return nullptr;
}

// A connected socket to one of the addresses, or an invalid one.
utils::UniqueFd connect_within(const std::string& host, int port, Clock::time_point end, std::string& error) {
  // The remaining time is recomputed on each use, so one end time bounds the lookup and every
  // connect attempt together.
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()); };
  AddrInfoList addresses = resolve(host, port, AF_UNSPEC, left(), error);
  if (!addresses) return {};
  // Tries each resolved address in order and returns the first that connects; error keeps the text
  // of the last failure.
  for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
    utils::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) continue;
    // A non-blocking connect normally reports EINPROGRESS. Completion is then awaited with poll,
    // and the outcome is read from SO_ERROR.
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = std::strerror(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int rc = 0;
      // After a signal, poll is retried with whatever time is left at that moment.
      while ((rc = ::poll(&p, 1, millis(left()))) < 0 && errno == EINTR) {
      }
      // A timeout ends the whole attempt instead of trying the next address, because the shared
      // time is spent.
      if (rc == 0) {
        error = "timed out";
        return {};
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (rc < 0 || so_error != 0) {
        error = std::strerror(rc < 0 ? errno : so_error);
        continue;
      }
    }
    // Reached on immediate or completed success; the descriptor moves out to the caller.
    return fd;
  }
  return {};
}

// Sends CONNECT for the target and reads the proxy's answer head; true on a 2xx status.
bool tunnel(int fd, const std::string& host, int port, const ProxyEndpoint& proxy, Clock::time_point end,
            std::string& error) {
  // IPv6 literals are bracketed, so host "::1" with port 443 gives "[::1]:443".
  const std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // Basic credentials are added only when a user name is set; the password may be empty.
  if (!proxy.user.empty())
    request += "Proxy-Authorization: Basic " + utils::base64_encode(proxy.user + ":" + proxy.password) + "\r\n";
  request += "\r\n";
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()); };
  std::size_t sent = 0;
  // Polls for writability before each send until the whole request is out. MSG_NOSIGNAL turns a
  // closed peer into an EPIPE error instead of a SIGPIPE.
  while (sent < request.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, millis(left())) <= 0) {
      error = "proxy did not take the request in time";
      return false;
    }
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      error = std::strerror(errno);
      return false;
    }
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  // Reads until the blank line that ends the head, end of stream, or 16 KiB. Any bytes after the
  // head are kept but not looked at.
  while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < 16384) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, millis(left())) <= 0) {
      error = "proxy did not answer in time";
      return false;
    }
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  // "HTTP/1.x 200 ..."
  const auto blank = answer.find(' ');
  // Accepts any status whose first digit after the first space is 2. In "HTTP/1.1 200 Connection
  // established" the space is at index 8 and the '2' at index 9. Anything else, an empty answer
  // included, fails with the first line as the error.
  if (blank == std::string::npos || answer.compare(0, 5, "HTTP/") != 0 || answer.size() < blank + 4 ||
      answer[blank + 1] != '2') {
    error = "proxy refused the tunnel: " + answer.substr(0, answer.find("\r\n"));
    return false;
  }
  return true;
}

}  // namespace

// Without an end, the wanted time is returned unchanged. Otherwise it is cut to the time left and
// floored at zero, so 5000 ms wanted with 1200 ms left gives 1200 ms.
std::chrono::milliseconds ProbeDeadline::budget(std::chrono::milliseconds wanted) const {
  if (!end_) return wanted;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end_ - Clock::now());
  return std::max(std::chrono::milliseconds(0), std::min(wanted, left));
}

// Only the exact lower-case "json" selects JSON; every other value, including "JSON" and "", means
// table output.
bool is_not_json_format(const std::string& output_format) { return output_format != "json"; }

void log_by_format(const std::string& output_format, const std::string& message) {
  if (is_not_json_format(output_format)) {
    log().info(message);
  } else {
    log().debug(message);
  }
}

// JSON mode gets plain "OK" or "NOK"; table mode gets styled True or False text.
std::string getResult(bool result, const std::string& output_format) {
  if (!is_not_json_format(output_format)) return result ? "OK" : "NOK";
  return result ? utils::success_message("True") : utils::fail_message("False");
}

// An empty host means none of the three config files supplied one. The file names are then logged
// and an empty pair is returned, so the caller's host and port stay empty.
std::pair<std::string, std::string> getTETHRAConfig(const utils::TethraConfigHolder& holder,
                                                    const std::string& output_format) {
  auto host_port = holder.get_host_and_port();
  if (!host_port.first.empty()) return host_port;
  const std::string message = utils::fail_message(
      "Could not find " + holder.get_tethra_v1_config_filename() + " or " + holder.get_tethra_v2_config_filename() +
      " or " + holder.get_tethra_v2_skyhop_config_filename());
  if (is_not_json_format(output_format)) {
    log().error(message);
  } else {
    log().debug(message);
  }
  return {};
}

// Resolves for IPv4 only and returns each distinct address once, in resolver order. An empty host
// skips the lookup. On any failure the result is the string "NOK" or a styled "Failed" instead of
// an array.
nlohmann::ordered_json get_tethra_answers(const std::string& host, const std::string& output_format) {
  std::string error = "no host";
  AddrInfoList found = host.empty() ? nullptr : resolve(host, 443, AF_INET, SOCKET_CHECK_BUDGET, error);
  if (!found) {
    log().debug(fmt::format("DNS lookup of {} failed: {}", host, error));
    return is_not_json_format(output_format) ? utils::fail_message("Failed") : "NOK";
  }
  nlohmann::ordered_json answers = nlohmann::ordered_json::array();
  for (addrinfo* a = found.get(); a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    if (std::find(answers.begin(), answers.end(), text) == answers.end()) answers.push_back(text);
  }
  return answers;
}

// Fails at once, recording the probe as missed, when the deadline leaves no time. Otherwise one
// end time covers resolution, the connect and, through a proxy, the CONNECT exchange.
bool socket_test(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                 const ProxyEndpoint& proxy, ProbeDeadline& deadline) {
  const std::string probe = host + ":" + port;
  const auto budget = deadline.budget(limit);
  if (budget.count() <= 0) {
    deadline.missed(probe);
    return false;
  }
  const auto end = Clock::now() + budget;
  std::string error;
  bool ok = false;
  const auto target_port = port_number(port);
  // A proxy is used only when both its host and its port are set; a proxy with only one of them
  // means a direct connection.
  const bool via_proxy = !proxy.host.empty() && !proxy.port.empty();
  if (!target_port) {
    error = "not a port number: '" + port + "'";
  } else if (!via_proxy) {
    ok = static_cast<bool>(connect_within(host, *target_port, end, error));
  } else if (auto proxy_port = port_number(proxy.port); !proxy_port) {
    error = "not a proxy port number: '" + proxy.port + "'";
  } else if (auto fd = connect_within(proxy.host, *proxy_port, end, error)) {
    ok = tunnel(fd.get(), host, *target_port, proxy, end, error);
  }
  if (!ok) {
    log().debug(fmt::format("Socket check of {}{} failed: {}", probe,
                            via_proxy ? " through proxy " + proxy.host + ":" + proxy.port : "", error));
    // A failure counts as missed only if the deadline has passed by now; refusals within the time
    // are just failures.
    if (deadline.expired()) deadline.missed(probe);
  }
  return ok;
}

// Direct form: the empty ProxyEndpoint turns tunnelling off.
bool socket_test(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                 ProbeDeadline& deadline) {
  return socket_test(host, port, limit, ProxyEndpoint{}, deadline);
}

// Tethra v1 check: a TCP connect on the tethra port, tunnelled when the tethra proxy has a host
// and a port.
bool is_tethra_accessible(const std::string& host, const std::string& port, const ProxyEndpoint& proxy,
                          ProbeDeadline& deadline) {
  return socket_test(host, port, SOCKET_CHECK_BUDGET, proxy, deadline);
}

// Only checks that some time is left. The connection then gets the full HTTP budget as its timeout
// and the deadline's end, both passed in utils::ConnectionCheck.
bool http_test(const std::string& address, const HttpTestOptions& options, ProbeDeadline& deadline) {
  if (deadline.budget(HTTP_CHECK_BUDGET).count() <= 0) {
    deadline.missed(address);
    return false;
  }
  utils::ConnectionCheck check;
  check.timeout = HTTP_CHECK_BUDGET;
  check.deadline = deadline.end();
  check.ca_file = options.cacert;
  // A client certificate is set only when both the cert and the key are given.
  if (options.cert && options.key) check.client_cert = utils::ClientCertificate{*options.cert, *options.key};
  if (!options.proxy_url.empty() && !options.skip_proxy) {
    // The NO_PROXY match only picks the log line; the proxy settings are built in either case.
    if (utils::bypasses_proxy(address, utils::environment_no_proxy())) {
      log_by_format(options.format, fmt::format("Bypass proxies for {}", address));
    } else {
      log_by_format(options.format, fmt::format("Using {} proxy url for {}",
                                                utils::redact_proxy_url(options.proxy_url), address));
    }
    try {
      // An empty user or password is passed as nullopt.
      auto text = [](const std::string& value) {
        return value.empty() ? std::nullopt : std::optional<std::string>(value);
      };
      check.proxy = utils::ProxySettings(std::nullopt, options.proxy_url, text(options.proxy_user),
                                         text(options.proxy_password));
    } catch (const utils::ProxySettingsError& e) {
      log().debug(fmt::format("Proxy for {} cannot be used: {}", address, e.what()));
      // An unusable proxy URL fails the probe without recording it as missed.
      return false;
    }
  } else {
    check.clear_proxy = true;
    // Only an explicit skip is logged; having no proxy URL is silent.
    if (options.skip_proxy) log_by_format(options.format, fmt::format("Skipping proxy usage for {}", address));
  }
  const bool ok = utils::connected(address, check);
  if (!ok && deadline.expired()) deadline.missed(address);
  return ok;
}

// Nothing is logged when there is no proxy host.
void logProxySettings(const std::string& host, const std::string& port, const std::string& prefix,
                      const std::string& output_format) {
  if (host.empty()) return;
  if (is_not_json_format(output_format)) {
    log().info(utils::bold_message(prefix + " proxy settings found: Host: " + host + ", Port: " + port));
  } else {
    log().debug(utils::bold_message(prefix + "Proxy settings found: Host: " + host + ", Port: " + port));
  }
}

std::string get_base_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "https://" + url.substr(0, url.find('/'));
  const std::string rest = url.substr(scheme_end + 3);
  return url.substr(0, scheme_end) + "://" + rest.substr(0, rest.find('/'));
}

// The error_code overload keeps a missing or unreadable path from throwing. A parse error, or a
// missing, non-string or empty endpoint, gives nullopt.
std::optional<std::string> get_metrics_endpoint(const std::filesystem::path& config) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config, ec)) return std::nullopt;
  try {
    const auto document = utils::load_yaml_file_as_json(config);
    if (!document.is_object() || document.empty()) return std::nullopt;
    auto endpoint = document.find("endpoint");
    if (endpoint == document.end() || !endpoint->is_string() || endpoint->get<std::string>().empty())
      return std::nullopt;
    return get_base_url(endpoint->get<std::string>());
  } catch (const std::exception& e) {
    log().debug(fmt::format("Cannot read the request signer configuration: {}", e.what()));
    return std::nullopt;
  }
}

// v2 settings carry a relay URL and an optional proxy with its own URL. v1 has only proxy fields,
// each of which may be absent and then becomes an empty string.
TethraEndpoint tethra_endpoint(const utils::TethraConfigHolder& holder, const std::string& output_format) {
  auto text = [](const std::optional<std::string>& value) { return value.value_or(""); };
  TethraEndpoint t;
  std::tie(t.host, t.port) = getTETHRAConfig(holder, output_format);
  t.v2 = holder.is_v2();
  if (t.v2) {
    t.relay_url = holder.get_tethra_v2_url();
    if (auto proxy = holder.get_tethra_v2_proxy_settings()) {
      std::tie(t.proxy.host, t.proxy.port) = proxy->get_host_and_port();
      t.proxy.user = text(proxy->get_user());
      t.proxy.password = text(proxy->get_password());
      t.proxy_url = text(proxy->get_url());
    }
  } else {
    auto v1 = holder.get_tethra_v1_proxy_settings();
    t.proxy = {text(v1.host), text(v1.port), text(v1.user), text(v1.password)};
  }
  return t;
}

bool tethra_reachable(utils::TethraConfigHolder& holder, const TethraEndpoint& endpoint,
                      const std::string& output_format, ProbeDeadline& deadline) {
  // v1 is a socket check, tunnelled when needed. v2 is an HTTPS call to the relay using the CA and
  // client certificate files from the holder.
  if (!endpoint.v2) return is_tethra_accessible(endpoint.host, endpoint.port, endpoint.proxy, deadline);
  bool ok = false;
  try {
    const auto certs = holder.get_tethra_v2_certs();
    auto path_text = [](const std::optional<std::filesystem::path>& p) {
      return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
    HttpTestOptions http{.proxy_url = endpoint.proxy_url,
                         .proxy_user = endpoint.proxy.user,
                         .proxy_password = endpoint.proxy.password,
                         .format = output_format,
                         .cacert = path_text(certs.ca_cert),
                         .cert = path_text(certs.client_cert),
                         .key = path_text(certs.client_key)};
    // Without a relay URL the result is unreachable and no probe runs.
    ok = endpoint.relay_url && http_test(*endpoint.relay_url, http, deadline);
  } catch (const std::exception& e) {
    log().debug(fmt::format("TETHRA relay check failed: {}", e.what()));
  }
  // The holder's cleanup runs after success and after a caught std::exception alike.
  holder.cleanup_skyhop_tmp_certs();
  return ok;
}

// Reads the tethra settings from the v2, skyhop and skyhop proxy files together with the system
// settings.
utils::TethraConfigHolder TethraFiles::load() const {
  return utils::load_tethra_config_for_check(v2_config, skyhop_config, skyhop_proxy_config, system);
}

}  // namespace vela::doctor
