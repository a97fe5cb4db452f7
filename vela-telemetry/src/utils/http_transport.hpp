#pragma once
// The one HTTP transport of the program (libcurl underneath): connection reuse, proxies with
// basic credentials, https proxies, CA bundle or built-in set, client certificate and key,
// connect and total time limits, streamed request and response bodies.
// Safe to call from several threads at once. Secrets (proxy credentials, signing keys,
// Authorization headers) never appear in its log lines or error texts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela::utils::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ProxyConfig {
  std::string url;       // scheme://[user:password@]host:port
  std::string no_proxy;  // comma-separated: hosts, domain suffixes (with or without a leading dot), "*", IPs, CIDRs
};

struct TlsConfig {
  bool verify = true;
  std::string ca_bundle;        // empty: the process-wide CA bundle setting, else the system set
  std::string proxy_ca_bundle;  // for https proxies; empty: same rule as ca_bundle
  std::string client_cert;      // PEM file
  std::string client_key;       // PEM file
};

struct TransportSettings {
  // nullopt: take proxies from the standard environment variables at each request
  // (<scheme>_proxy in lower, then upper case, then all_proxy; no_proxy, else NO_PROXY).
  // A ProxyConfig with an empty url: always connect directly.
  std::optional<ProxyConfig> proxy;
  TlsConfig tls;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{0};  // 0: no limit
  // Longest wait without a byte moving once connected (whole seconds, rounded up); 0: no limit.
  std::chrono::milliseconds read_timeout{0};
  // Logs the request and response heads at debug level, with credentials, tokens, signatures
  // and URL queries masked. Bodies are never traced.
  bool wire_trace = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Streamed request body: bytes [body_offset, body_offset + body_length) of this file
  // (to its end when body_length is empty). Takes precedence over `body`.
  std::filesystem::path body_file;
  std::uint64_t body_offset = 0;
  std::optional<std::uint64_t> body_length;
  // Streamed response body: written to this file instead of Response::body. Only a 2xx answer
  // goes there, and only whole: it is written beside the file and renamed over it at the end.
  // Any other answer's body stays in Response::body and the file is left untouched.
  std::filesystem::path response_file;
  // The most body bytes accepted (in memory or to the file); past it the transfer fails with
  // TransportError::Kind::Io. Nothing: no cap.
  std::optional<std::uint64_t> max_body_bytes;
  // Streamed response body for readers that keep only what they need: each piece of the answer's
  // body goes to this function as it arrives (with the answer's status), nothing to
  // Response::body or response_file. Returning false stops the transfer early without an error:
  // perform() then returns the status and headers as received.
  std::function<bool(long status, std::string_view piece)> body_reader;
  // HTTP basic credentials, sent to the request's own host only (never along a redirect). They
  // never appear in log lines or error texts.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // Per-request limits; 0 keeps the transport's setting.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  // AWS Signature Version 4 by libcurl: provider string "aws:amz:<region>:<service>" and
  // credentials "ACCESS_KEY:SECRET_KEY". Empty: unsigned. A streamed body is not hashed by the
  // signer: send the header x-amz-content-sha256 yourself (a hash or UNSIGNED-PAYLOAD). Every
  // header of a signed request is signed, so it gets exactly the headers given here: no
  // "Expect" (libcurl adds its own for large bodies, unsigned) and no header-removal lines.
  std::string aws_sigv4;
  std::string aws_credentials;
  bool follow_redirects = false;
  // A process-wide stop request (utils/stop_signal.hpp) aborts the transfer within about a
  // second, with TransportError::Kind::Stopped. Off for the clean-up requests sent after a stop.
  bool abort_on_stop = true;
};

struct Response {
  long status = 0;
  std::string reason;
  Headers headers;  // names lower-cased, in arrival order
  std::string body;
  // Case-insensitive lookup of the first header with this name.
  std::optional<std::string> header(std::string_view name) const;
};

// A failure below HTTP: nothing answered, time ran out, TLS or proxy refused.
class TransportError : public std::runtime_error {
 public:
  enum class Kind { Connect, Timeout, Tls, Proxy, Io, Stopped, Other };
  TransportError(Kind kind, const std::string& what, bool established = false)
      : std::runtime_error(what), kind_(kind), established_(established) {}
  Kind kind() const { return kind_; }
  // True when a connection had been made before the failure: a Timeout is then a read time-out
  // (no answer in time) rather than a connect time-out.
  bool established() const { return established_; }
  // Short name of the failure kind for log lines: "ConnectionError", "ConnectTimeout",
  // "ReadTimeout", "SSLError", "ProxyError", "IOError", "Stopped", "TransportError".
  const char* kind_name() const;

 private:
  Kind kind_;
  bool established_;
};

// The URL without user information, query and fragment: safe for log lines and error texts
// (presigned URLs carry their signature in the query).
std::string redact_url(std::string_view url);

class Transport {
 public:
  // Throws utils::LibraryUnavailable when the HTTP client library cannot be loaded.
  explicit Transport(TransportSettings settings = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and returns whatever HTTP status came back; throws TransportError.
  Response perform(const Request& request);

  const TransportSettings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide transport with default settings: proxies from the environment, the
// process-wide CA bundle (process_env::ca_bundle) or the built-in set.
Transport& shared_transport();

}  // namespace vela::utils::http
