/*
 * Turns a Request into one libcurl easy transfer and returns the Response or throws
 * TransportError. Transport keeps a libcurl share for DNS answers and TLS sessions, plus a pool of
 * idle easy handles. perform takes a handle and chooses the proxy. It streams the body through
 * BodySource and collects the answer through ResponseSink. It then sets time limits, TLS,
 * credentials and progress, performs the transfer, maps libcurl's code to an error kind, and
 * returns the handle to the pool. Secrets are masked in wire traces and error texts.
 */
#include "utils/http_transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "utils/curl_library.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/proxy_settings.hpp"
#include "utils/stop_signal.hpp"
#include "utils/transfer_progress.hpp"
#include "utils/unique_fd.hpp"

namespace vela::utils::http {
namespace {

using Kind = TransportError::Kind;

// A function-local static, built on first use and shared by every caller.
const Logger& log() {
  static const Logger logger("utils.http_transport");
  return logger;
}

// Handles kept for reuse; each holds its own live connections (libcurl does not share
// connections between threads), while DNS answers and TLS sessions are shared.
constexpr std::size_t kMaxIdleHandles = 16;
// 512 * 1024 = 524288 bytes, used as the upload or download buffer only when the body comes from
// or goes to a file.
constexpr long kStreamBufferBytes = 512 * 1024;
// The redirect limit, applied only when a request asks to follow redirects.
constexpr long kMaxRedirects = 10;
// How long a signed upload waits for "100 Continue" before sending its body anyway.
constexpr long kExpectContinueWaitMs = 200;

// libcurl, loaded on first use. Not finding it is no TransportError: it is a broken
// installation, not a network failure that callers might retry or report as one.
const CurlLibrary& curl() { return curl_library(); }

// Characters go through unsigned char because std::tolower and std::toupper are undefined for
// negative char values. to_upper below works the same way.
std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Returns a view into the caller's text, so the result must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Each search resumes past the inserted text, so a replacement that contains `what` is not
// replaced again. For example, "abcabc" with "b" replaced by "***" gives "a***ca***c". An empty
// `what` would match everywhere, hence the early return.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// Passes one value to the variadic curl_easy_setopt, which does no conversion. T must therefore
// already be the type libcurl expects for the option, such as long, a pointer or curl_off_t. Any
// rejection becomes a TransportError of kind Other.
template <typename T>
void set_option(CURL* easy, CURLoption option, T value) {
  if (CURLcode rc = curl().easy_setopt(easy, option, value); rc != CURLE_OK) {
    throw TransportError(Kind::Other, std::string("HTTP client option rejected: ") + curl().easy_strerror(rc));
  }
}

// Owns a curl_slist and cannot be copied, because two owners would free the list twice. When
// slist_append returns null, the old head is kept, so the destructor still frees the lines added
// so far.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl().slist_free_all(list_); }
  void add(const std::string& line) {
    curl_slist* grown = curl().slist_append(list_, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list_ = grown;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The request body: a text in memory or a byte range of a file, read as libcurl asks for it.
// Seeking lets libcurl resend the body when a reused connection turns out to be closed.
class BodySource {
 public:
  // Without body_file, the text is viewed and not copied; perform holds the Request for the whole
  // transfer. A file must be regular, and offset plus length must fit its size; no body_length
  // means the rest of the file. For example, a 1000-byte file with offset 200 sends 800 bytes,
  // while offset 200 with length 900 is refused.
  explicit BodySource(const Request& request) {
    if (request.body_file.empty()) {
      text_ = request.body;
      length_ = text_.size();
      return;
    }
    const std::string name = request.body_file.string();
    fd_.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) throw TransportError(Kind::Io, fmt::format("cannot open {}: {}", name, std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      fd_.reset();
      throw TransportError(Kind::Io, fmt::format("cannot send {}: not a regular file", name));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The offset is checked against the size first, so `size - request.body_offset` cannot wrap
    // around.
    if (request.body_offset > size ||
        (request.body_length && *request.body_length > size - request.body_offset)) {
      fd_.reset();
      throw TransportError(Kind::Io, fmt::format("cannot send bytes {}+{} of {}: the file has {} bytes",
                                                 request.body_offset, request.body_length.value_or(0), name, size));
    }
    base_ = request.body_offset;
    length_ = request.body_length.value_or(size - request.body_offset);
    file_name_ = name;
  }
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  std::uint64_t length() const { return length_; }
  bool from_file() const { return static_cast<bool>(fd_); }
  const std::string& failure() const { return failure_; }

  // libcurl's read callback; size * count is the room in libcurl's buffer.
  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    return static_cast<BodySource*>(self)->read_into(buffer, size * count);
  }
  // Accepts only absolute positions within the body. libcurl seeks this way when it must send the
  // body again, for instance after a redirect or on a reused connection that closed. Anything else
  // answers CANTSEEK.
  static int seek(void* self, curl_off_t offset, int origin) {
    auto* body = static_cast<BodySource*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > body->length_) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    body->position_ = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

 private:
  size_t read_into(char* buffer, size_t capacity) {
    // position_ counts from the start of the body. For a file, base_ adds the offset, and pread
    // reads at that absolute place without moving a shared file position.
    const std::uint64_t want = std::min<std::uint64_t>(capacity, length_ - position_);
    if (want == 0) return 0;
    if (!fd_) {
      std::memcpy(buffer, text_.data() + position_, want);
      position_ += want;
      return want;
    }
    ssize_t got;
    do {
      got = ::pread(fd_.get(), buffer, want, static_cast<off_t>(base_ + position_));
    } while (got < 0 && errno == EINTR);
    // Reading nothing before the announced length means the file shrank. The reason kept in
    // failure_ lets perform report it instead of libcurl's generic read error.
    if (got <= 0) {
      failure_ = got < 0 ? fmt::format("cannot read {}: {}", file_name_, std::strerror(errno))
                         : fmt::format("{} ended before the announced length", file_name_);
      return CURL_READFUNC_ABORT;
    }
    position_ += static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
  }

  std::string_view text_;
  UniqueFd fd_;
  std::string file_name_;
  std::uint64_t base_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
  std::string failure_;
};

// Collects status, headers and body. A 2xx body meant for a file goes to a private file beside
// it, renamed over the target only once the whole answer has arrived; a body reader gets every
// body piece instead.
class ResponseSink {
 public:
  // The sink keeps references to the request's target path and body reader, which stay valid
  // because perform holds the Request.
  ResponseSink(Response& response, const Request& request)
      : response_(response), target_(request.response_file), max_bytes_(request.max_body_bytes),
        reader_(request.body_reader) {}
  // Removes any temporary file left by a failed transfer or one that never reached finish.
  ~ResponseSink() { discard(); }
  ResponseSink(const ResponseSink&) = delete;
  ResponseSink& operator=(const ResponseSink&) = delete;

  const std::string& failure() const { return failure_; }
  // True when the body reader asked to stop: the transfer ended early on purpose.
  bool stopped_by_reader() const { return stopped_by_reader_; }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    static_cast<ResponseSink*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
  }
  // Returning fewer bytes than given makes libcurl stop with CURLE_WRITE_ERROR. perform then uses
  // stopped_by_reader to tell a deliberate stop from a failure.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<ResponseSink*>(self)->body(data, size * count) ? size * count : 0;
  }

  // Moves a finished 2xx answer into place; other answers leave the target untouched.
  void finish() {
    // A 2xx answer with an empty body never reached body(), so the temporary file is opened here
    // and the target becomes an empty file.
    if (target_.empty() || response_.status < 200 || response_.status > 299) return;
    if (!fd_ && !open_temp()) throw TransportError(Kind::Io, failure_);
    // Closed by hand: a failed close is a failed write here.
    int rc = ::close(fd_.release());
    // The rename replaces the target in one step, so a reader sees either the old file or the
    // complete new one.
    if (rc != 0 || std::rename(temp_.c_str(), target_.c_str()) != 0) {
      std::string reason = std::strerror(errno);
      discard();
      throw TransportError(Kind::Io, fmt::format("cannot write {}: {}", target_.string(), reason));
    }
    temp_.clear();
  }

 private:
  void header_line(std::string_view line) {
    line = trim(line);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new answer begins (after 100 Continue or a followed redirect): forget the last one.
      response_.headers.clear();
      response_.body.clear();
      response_.reason.clear();
      response_.status = 0;
      received_ = 0;
      // A 2xx body already written for an earlier answer is dropped, so the file holds only the
      // final answer.
      if (fd_) {
        ::ftruncate(fd_.get(), 0);
        ::lseek(fd_.get(), 0, SEEK_SET);
      }
      auto first_space = line.find(' ');
      if (first_space != std::string_view::npos) {
        auto rest = line.substr(first_space + 1);
        // The status is the three characters after the first space. "HTTP/1.1 404 Not Found" gives
        // 404 and "Not Found"; "HTTP/2 200" gives 200 and an empty reason.
        response_.status = std::atol(std::string(rest.substr(0, 3)).c_str());
        auto second_space = rest.find(' ');
        if (second_space != std::string_view::npos) response_.reason = std::string(trim(rest.substr(second_space + 1)));
      }
      return;
    }
    auto colon = line.find(':');
    // Lines without a colon, such as the blank line that ends a head, are skipped. Names are
    // lower-cased, values trimmed, and repeated headers kept in order.
    if (line.empty() || colon == std::string_view::npos) return;
    response_.headers.emplace_back(to_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }

  bool body(const char* data, size_t size) {
    received_ += size;
    if (max_bytes_ && received_ > *max_bytes_) {
      failure_ = fmt::format("the answer is larger than {} bytes", *max_bytes_);
      return false;
    }
    // The size limit counts every body byte of the current answer, wherever the byte goes, so a
    // limit of 1000 fails on pieces of 600 then 500. A body reader takes precedence over both
    // memory and the target file.
    if (reader_) {
      if (reader_(response_.status, std::string_view(data, size))) return true;
      stopped_by_reader_ = true;
      return false;
    }
    // Non-2xx bodies go to memory even when a target file is set, so an error page never replaces
    // the target.
    const bool to_file = !target_.empty() && response_.status >= 200 && response_.status <= 299;
    if (!to_file) {
      response_.body.append(data, size);
      return true;
    }
    if (!fd_ && !open_temp()) return false;
    while (size > 0) {
      ssize_t written = ::write(fd_.get(), data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        failure_ = fmt::format("cannot write {}: {}", target_.string(), std::strerror(errno));
        return false;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
    return true;
  }

  // The temporary name is hidden beside the target: "out.json" becomes ".out.json.part-" followed
  // by eight hex digits. It sits in the same folder so the later rename needs no copy. Up to eight
  // names are tried while they collide; any other error stops at once, and the umask reduces mode
  // 0666.
  bool open_temp() {
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto name = target_;
      name.replace_filename("." + target_.filename().string() + fmt::format(".part-{:08x}", random()));
      fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd_) {
        temp_ = name;
        return true;
      }
      if (errno != EEXIST) break;
    }
    failure_ = fmt::format("cannot write {}: {}", target_.string(), std::strerror(errno));
    return false;
  }

  // temp_ is cleared after the unlink, so a second call does nothing more.
  void discard() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  Response& response_;
  const std::filesystem::path& target_;
  std::optional<std::uint64_t> max_bytes_;
  const std::function<bool(long, std::string_view)>& reader_;
  bool stopped_by_reader_ = false;
  std::uint64_t received_ = 0;
  UniqueFd fd_;
  std::filesystem::path temp_;
  std::string failure_;
};

// Header names whose values are secrets or grant access.
bool is_sensitive_header(std::string_view name) {
  // Matching is by substring of the lower-cased name, so "Authorization", "X-Amz-Security-Token"
  // and "x-api-key" all count as sensitive.
  const std::string lower = to_lower(name);
  for (const char* word : {"auth", "token", "cookie", "secret", "signature", "password", "credential", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// One traced head line: header values that are secrets are masked, request-line queries dropped.
std::string masked_trace_line(std::string_view line) {
  // Trims first, so the CR that ends a traced line is not logged.
  line = trim(line);
  if (auto colon = line.find(':'); colon != std::string_view::npos && line.find(' ') > colon) {
    if (is_sensitive_header(line.substr(0, colon))) return std::string(line.substr(0, colon)) + ": ***";
    return std::string(line);
  }
  // A request line ("GET /path?query HTTP/1.1") or a status line.
  std::string out(line);
  // Everything from the question mark up to the next space is replaced, so "GET /upload?token=abc
  // HTTP/1.1" becomes "GET /upload?... HTTP/1.1".
  if (auto query = out.find('?'); query != std::string::npos) {
    auto end = out.find(' ', query);
    out.replace(query, end == std::string::npos ? std::string::npos : end - query, "?...");
  }
  return out;
}

// Splits a head block into lines and logs each at debug level, prefixed "send: " or "reply: ".
// Returning 0 lets libcurl carry on.
int trace(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* prefix = type == CURLINFO_HEADER_OUT ? "send: " : type == CURLINFO_HEADER_IN ? "reply: " : nullptr;
  if (prefix == nullptr) return 0;  // bodies and libcurl's own notes are not traced
  std::string_view block(data, size);
  while (!block.empty()) {
    auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (!trim(line).empty()) log().debug(prefix + masked_trace_line(line));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return 0;
}

// What the transfer callback keeps per request: the byte counts it last saw, so that only the
// bytes moved since then go to the progress line.
struct TransferWatch {
  bool abort_on_stop = true;
  curl_off_t sent = 0;
  curl_off_t received = 0;
};

// Only growth since the last call is counted. Sent counts of 0, 4096 and 10000 report 4096 and
// then 5904; a restart that drops to 1000 reports nothing and becomes the new base. Returning 1
// makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
int watch_transfer(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* watch = static_cast<TransferWatch*>(data);
  // A redirect or a retried connection starts the counts again.
  const curl_off_t moved = std::max<curl_off_t>(0, sent - watch->sent) + std::max<curl_off_t>(0, received - watch->received);
  watch->sent = sent;
  watch->received = received;
  if (moved > 0) count_transferred_bytes(static_cast<std::uint64_t>(moved));
  return watch->abort_on_stop && stop_requested() ? 1 : 0;
}

// Codes not listed become Other. CURLE_ABORTED_BY_CALLBACK is Io here, and perform turns it into
// Stopped only when a stop was requested.
Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return Kind::Proxy;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Kind::Tls;
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::Io;
    default:
      return Kind::Other;
  }
}

}  // namespace

// A timeout is named by whether the connection had been established: after connecting it is a read
// timeout, before it a connect timeout.
const char* TransportError::kind_name() const {
  switch (kind_) {
    case Kind::Connect: return "ConnectionError";
    case Kind::Timeout: return established_ ? "ReadTimeout" : "ConnectTimeout";
    case Kind::Tls: return "SSLError";
    case Kind::Proxy: return "ProxyError";
    case Kind::Io: return "IOError";
    case Kind::Stopped: return "Stopped";
    case Kind::Other: break;
  }
  return "TransportError";
}

std::string redact_url(std::string_view url) {
  std::string_view shown = url.substr(0, url.find_first_of("?#"));
  auto sep = shown.find("://");
  if (sep == std::string_view::npos) return std::string(shown);
  auto authority_start = sep + 3;
  auto authority_end = shown.find('/', authority_start);
  auto authority = shown.substr(authority_start, authority_end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(shown);
  return std::string(shown.substr(0, authority_start)) + std::string(shown.substr(authority_start + at + 1));
}

// Case-insensitive; among repeated headers, the first one wins.
std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = to_lower(name);
  for (const auto& [key, value] : headers) {
    if (to_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// One mutex per curl_lock_data value, so shared DNS answers and TLS sessions are locked
// separately. idle_mutex guards only the pool.
struct Transport::Impl {
  TransportSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // Takes the most recently released handle. easy_reset clears the previous request's options so
  // none carry over.
  CURL* acquire() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        curl().easy_reset(easy);  // keeps the handle's live connections
        return easy;
      }
    }
    CURL* easy = curl().easy_init();
    if (easy == nullptr) throw TransportError(Kind::Other, "cannot create an HTTP client handle");
    return easy;
  }

  // Beyond 16 idle handles, extra handles are cleaned up, which also closes their connections.
  void release(CURL* easy) {
    std::lock_guard guard(idle_mutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(easy);
    } else {
      curl().easy_cleanup(easy);
    }
  }
};

Transport::Transport(TransportSettings settings) : impl_(std::make_unique<Impl>()) {
  curl();  // a missing library is reported before anything is set up
  impl_->settings = std::move(settings);
  impl_->share = curl().share_init();
  if (impl_->share == nullptr) throw TransportError(Kind::Other, "cannot create an HTTP client share");
  // USERDATA points at the Impl, so the lock callbacks reach share_locks; the Impl lives until
  // share_cleanup in the destructor.
  curl().share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl().share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl().share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl().share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl().share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Idle handles are cleaned up before the share they were attached to.
Transport::~Transport() {
  for (CURL* easy : impl_->idle) curl().easy_cleanup(easy);
  impl_->idle.clear();
  curl().share_cleanup(impl_->share);
}

const TransportSettings& Transport::settings() const { return impl_->settings; }

Response Transport::perform(const Request& request) {
  const TransportSettings& settings = impl_->settings;
  // An empty method means GET, and upper-casing makes "put" and "PUT" behave alike.
  const std::string method = to_upper(request.method.empty() ? "GET" : request.method);
  // shown goes into every error and debug text; redact_url keeps queries and credentials out of
  // them.
  const std::string shown = method + " " + redact_url(request.url);

  auto target = parse_url_target(request.url);
  if (!target) throw TransportError(Kind::Other, shown + ": not an absolute http:// or https:// URL");
  if (target->scheme != "http" && target->scheme != "https") {
    throw TransportError(Kind::Other, shown + ": unsupported scheme \"" + target->scheme + "\"");
  }

  // The proxy for this request, if any, split into its address and its credentials.
  std::string proxy_url;
  // An explicit proxy setting replaces the environment completely. An empty URL or a no_proxy
  // match means a direct connection. Only without settings.proxy does environment_proxy_for
  // consult the process environment.
  if (settings.proxy) {
    if (!settings.proxy->url.empty() && !no_proxy_matches(target->host, target->port, settings.proxy->no_proxy)) {
      proxy_url = settings.proxy->url;
    }
  } else {
    proxy_url = environment_proxy_for(request.url).value_or("");
  }
  // A proxy written without a scheme is an http proxy, as curl and the usual clients take it.
  if (!proxy_url.empty() && proxy_url.find("://") == std::string::npos) proxy_url = "http://" + proxy_url;
  std::optional<ProxySettings> proxy;
  if (!proxy_url.empty()) {
    proxy.emplace(proxy_url);
    if (!proxy->get_url()) {
      throw TransportError(Kind::Proxy, shown + ": the proxy setting \"" + redact_proxy_url(proxy_url) +
                                            "\" is not a URL such as http://host:port");
    }
  }
  const std::string via = proxy ? " (through proxy " + *proxy->get_url() + ")" : "";

  // body and sink are declared before the Release guard, so the handle goes back to the pool
  // before they are destroyed.
  BodySource body(request);
  Response response;
  ResponseSink sink(response, request);
  // libcurl writes its detailed failure text here during easy_perform.
  std::array<char, CURL_ERROR_SIZE> error_text{};

  CURL* easy = impl_->acquire();
  // Returns the handle to the pool on every exit, including a throw from set_option.
  struct Release {
    Impl* impl;
    CURL* easy;
    ~Release() { impl->release(easy); }
  } release{impl_.get(), easy};

  set_option(easy, CURLOPT_SHARE, impl_->share);
  set_option(easy, CURLOPT_URL, request.url.c_str());
  // Limiting redirects to http and https as well means a Location header cannot lead to another
  // protocol.
  set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which matters when several threads run
  // transfers.
  set_option(easy, CURLOPT_NOSIGNAL, 1L);
  set_option(easy, CURLOPT_ERRORBUFFER, error_text.data());
  set_option(easy, CURLOPT_USERAGENT, "vela-telemetry");
  set_option(easy, CURLOPT_TCP_KEEPALIVE, 1L);

  // Method and body. Every body is streamed through the read callback with a known length.
  const bool sends_body = !request.body_file.empty() || !request.body.empty() || method == "POST" ||
                          method == "PUT" || method == "PATCH";
  // POST, PUT and PATCH always upload, with length 0 when nothing is given, and so do other
  // methods that carry a body.
  if (method == "HEAD") {
    set_option(easy, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    set_option(easy, CURLOPT_UPLOAD, 1L);
    set_option(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.length()));
    set_option(easy, CURLOPT_READFUNCTION, &BodySource::read);
    set_option(easy, CURLOPT_READDATA, &body);
    set_option(easy, CURLOPT_SEEKFUNCTION, &BodySource::seek);
    set_option(easy, CURLOPT_SEEKDATA, &body);
    if (body.from_file()) set_option(easy, CURLOPT_UPLOAD_BUFFERSIZE, kStreamBufferBytes);
    // CURLOPT_UPLOAD makes libcurl send PUT, so every other method is named explicitly; for
    // example, POST with a file body goes out as POST.
    if (method != "PUT") set_option(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    set_option(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  HeaderList headers;
  const bool signed_request = !request.aws_sigv4.empty();
  bool has_expect = false;
  // The check covers name and value together. A colon inside the name would move where libcurl
  // sees the value begin.
  for (const auto& [name, value] : request.headers) {
    // A line break would end the header early and let the rest pose as headers of its own.
    if ((name + value).find_first_of("\r\n") != std::string::npos || name.empty() ||
        name.find(':') != std::string::npos) {
      throw TransportError(Kind::Other, shown + ": header name \"" + name.substr(0, name.find_first_of("\r\n")) +
                                            "\" or its value is not a single header line");
    }
    const bool expect = to_lower(name) == "expect";
    // The signer signs every line of the list, and a signed Expect is refused by stores and
    // proxies that drop or answer it themselves.
    if (expect && signed_request) continue;
    has_expect = has_expect || expect;
    // An empty value is written "Name;", libcurl's form for a header without a value, because
    // "Name:" would remove the header instead.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (signed_request) {
    // A removal line ("Expect:") would be signed as an empty header that is never sent, and the
    // server's signature would differ. libcurl's own Expect goes unsigned: only shorten its wait.
    set_option(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueWaitMs);
  } else if (!has_expect) {
    // No "100 Continue" round trip unless the caller asks for one.
    headers.add("Expect:");
  }
  set_option(easy, CURLOPT_HTTPHEADER, headers.get());

  set_option(easy, CURLOPT_HEADERFUNCTION, &ResponseSink::on_header);
  set_option(easy, CURLOPT_HEADERDATA, &sink);
  set_option(easy, CURLOPT_WRITEFUNCTION, &ResponseSink::on_body);
  set_option(easy, CURLOPT_WRITEDATA, &sink);
  if (!request.response_file.empty()) set_option(easy, CURLOPT_BUFFERSIZE, kStreamBufferBytes);

  // Time limits: the request's own, else the transport's.
  auto pick = [](std::chrono::milliseconds own, std::chrono::milliseconds fallback) {
    // A zero or negative request limit falls back to the transport's, and when both are zero no
    // limit is set.
    return own.count() > 0 ? own : fallback;
  };
  if (auto connect = pick(request.connect_timeout, settings.connect_timeout); connect.count() > 0) {
    set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  }
  if (auto total = pick(request.total_timeout, settings.total_timeout); total.count() > 0) {
    set_option(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  }
  if (auto read = pick(request.read_timeout, settings.read_timeout); read.count() > 0) {
    set_option(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The read limit becomes a low-speed rule: less than 1 byte per second for that many whole
    // seconds aborts. The seconds are rounded up, so 1500 ms gives 2.
    set_option(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>((read.count() + 999) / 1000));
  }

  // TLS towards the server and towards an https proxy.
  const TlsConfig& tls = settings.tls;
  const long verify = tls.verify ? 1L : 0L;
  set_option(easy, CURLOPT_SSL_VERIFYPEER, verify);
  // Level 2 requires the certificate to name the host; with verify off, both peer and name checks
  // are disabled.
  set_option(easy, CURLOPT_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
  set_option(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  set_option(easy, CURLOPT_PROXY_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
  // The transport's own bundle wins; otherwise the process-wide choice from process_env applies,
  // if there is one.
  const std::string ca_bundle = !tls.ca_bundle.empty() ? tls.ca_bundle : process_env::ca_bundle().value_or("");
  if (!ca_bundle.empty()) {
    // Only the chosen bundle decides, not the system folder as well.
    set_option(easy, CURLOPT_CAINFO, ca_bundle.c_str());
    set_option(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // An https proxy is checked against its own bundle when set, else the same bundle as the server.
  const std::string proxy_ca = !tls.proxy_ca_bundle.empty() ? tls.proxy_ca_bundle : ca_bundle;
  if (!proxy_ca.empty()) {
    set_option(easy, CURLOPT_PROXY_CAINFO, proxy_ca.c_str());
    set_option(easy, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!tls.client_cert.empty()) {
    set_option(easy, CURLOPT_SSLCERT, tls.client_cert.c_str());
    set_option(easy, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.client_key.empty()) set_option(easy, CURLOPT_SSLKEY, tls.client_key.c_str());

  // Proxy: always chosen here, so libcurl's own environment lookup never overrides the choice.
  set_option(easy, CURLOPT_NOPROXY, "");
  set_option(easy, CURLOPT_PROXY, proxy ? proxy->get_url()->c_str() : "");
  // Proxy credentials are passed apart from the URL and sent with Basic authentication only.
  if (proxy && proxy->get_user()) {
    set_option(easy, CURLOPT_PROXYUSERNAME, proxy->get_user()->c_str());
    set_option(easy, CURLOPT_PROXYPASSWORD, proxy->get_password().value_or("").c_str());
    set_option(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  // Hides the proxy's answer to CONNECT from the header callback, so ResponseSink sees only the
  // server's answers.
  set_option(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  std::string aws_user, aws_secret;
  if (request.basic_auth) {
    // Both schemes would fill USERNAME and PASSWORD, so the two are refused together.
    if (!request.aws_sigv4.empty()) throw TransportError(Kind::Other, shown + ": basic credentials and a signature exclude each other");
    set_option(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set_option(easy, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    set_option(easy, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  if (!request.aws_sigv4.empty()) {
    // The split is at the first colon: "AKID:sec:ret" gives user "AKID" and secret "sec:ret".
    // Without a colon, the whole text is the user and the secret is empty.
    auto colon = request.aws_credentials.find(':');
    aws_user = request.aws_credentials.substr(0, colon);
    aws_secret = colon == std::string::npos ? "" : request.aws_credentials.substr(colon + 1);
    set_option(easy, CURLOPT_AWS_SIGV4, request.aws_sigv4.c_str());
    set_option(easy, CURLOPT_USERNAME, aws_user.c_str());
    set_option(easy, CURLOPT_PASSWORD, aws_secret.c_str());
  }
  TransferWatch watch{request.abort_on_stop};
  // The callback is installed only when a stop may abort the request or the progress line is
  // shown.
  if (request.abort_on_stop || transfer_progress_shown()) {
    // libcurl calls this at least once a second, also while nothing moves.
    set_option(easy, CURLOPT_XFERINFOFUNCTION, &watch_transfer);
    set_option(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&watch));
    set_option(easy, CURLOPT_NOPROGRESS, 0L);
  }
  if (settings.wire_trace) {
    set_option(easy, CURLOPT_DEBUGFUNCTION, &trace);
    set_option(easy, CURLOPT_VERBOSE, 1L);
  }
  if (request.follow_redirects) {
    set_option(easy, CURLOPT_FOLLOWLOCATION, 1L);
    set_option(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  }

  const CURLcode rc = curl().easy_perform(easy);
  // A write error caused by the reader's deliberate stop counts as success, and the partial answer
  // is returned.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.stopped_by_reader())) {
    // The sink's and the body's own reasons come first, then libcurl's error buffer, then the
    // generic text for the code.
    std::string detail = !sink.failure().empty()   ? sink.failure()
                         : !body.failure().empty() ? body.failure()
                         : error_text[0] != '\0'   ? std::string(error_text.data())
                                                   : std::string(curl().easy_strerror(rc));
    // libcurl does not put credentials into its texts; make sure of it all the same.
    const std::string basic_password = request.basic_auth ? request.basic_auth->second : std::string();
    for (const auto& secret : {proxy ? proxy->get_password().value_or("") : std::string(), aws_secret, basic_password}) {
      // Secrets shorter than 3 characters are left alone, so an empty or one-letter password does
      // not mask ordinary text.
      if (secret.size() >= 3) replace_all(detail, secret, "***");
    }
    Kind kind = kind_of(rc);
    long tunnel_status = 0;
    curl().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    // A CONNECT answered with 300 or above overrides whatever libcurl reported. A failed connect
    // while a proxy is set is counted as the proxy's failure, since only the proxy was dialled.
    if (proxy && tunnel_status >= 300) {
      kind = Kind::Proxy;
      detail = fmt::format("the proxy refused the tunnel with status {}", tunnel_status);
    } else if (proxy && rc == CURLE_COULDNT_CONNECT) {
      kind = Kind::Proxy;
    }
    // A failure the sink or the body recorded itself is always reported as Io.
    if (!sink.failure().empty() || !body.failure().empty()) kind = Kind::Io;
    if (rc == CURLE_ABORTED_BY_CALLBACK && request.abort_on_stop && stop_requested()) {
      kind = Kind::Stopped;
      detail = "stopped by request";
    }
    curl_off_t connect_time = 0;
    long request_size = 0;
    curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    curl().easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
    // Time spent connecting or request bytes sent show the connection was made, and kind_name uses
    // this to tell ReadTimeout from ConnectTimeout.
    const bool established = connect_time > 0 || request_size > 0;
    throw TransportError(kind, shown + via + ": " + detail, established);
  }
  // The status comes from libcurl rather than the parsed status line. finish then moves a 2xx file
  // body into place and may still throw.
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  sink.finish();
  log().debug(fmt::format("{}{} -> {}", shown, via, response.status));
  return response;
}

// Built with default settings on first use and destroyed at process exit.
Transport& shared_transport() {
  static Transport transport;
  return transport;
}

}  // namespace vela::utils::http
