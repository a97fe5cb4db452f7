#pragma once
// The frame's HTTP layer: method rules, body choice by content type, time-limit forms, and the
// conversion of HTTP errors and TLS failures into ApiException. Bytes travel through the
// program's one transport (utils/http_transport.hpp).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rest/configuration.hpp"
#include "rest/model.hpp"
#include "utils/http_transport.hpp"

namespace vela::rest {

using Params = std::vector<std::pair<std::string, Json>>;

// A file field of a multipart form: field name, file name, content, media type.
struct FormFile {
  std::string field;
  std::string file_name;
  std::string content;
  std::string mime_type = "application/octet-stream";
};

// No limit, one total limit in seconds, or (connect, read) in seconds.
struct TimeLimitPair {
  double connect;
  double read;
};
using RequestTimeout = std::variant<std::monostate, double, TimeLimitPair>;

// A request body: none, JSON-ready data, or text sent as it is.
using Body = std::variant<std::monostate, Json, std::string>;

struct RESTResponse {
  long status = 0;
  std::string reason;
  std::string data;  // body text
  utils::http::Headers headers;

  const utils::http::Headers& getheaders() const { return headers; }
  std::string getheader(std::string_view name, std::string default_value = {}) const;
};

class RESTClientObject {
 public:
  static constexpr int kPoolCount = 4;

  explicit RESTClientObject(const Configuration& configuration, int pools_size = kPoolCount,
                            std::optional<int> maxsize = std::nullopt);

  RESTResponse request(std::string method, const std::string& url, const Params& query_params = {},
                       utils::http::Headers headers = {}, const Body& body = {},
                       const Params& post_params = {}, const std::vector<FormFile>& files = {},
                       bool preload_content = true, const RequestTimeout& timeout = {});

  RESTResponse GET(const std::string& url, utils::http::Headers headers = {},
                   const Params& query_params = {}, bool preload_content = true,
                   const RequestTimeout& timeout = {});
  RESTResponse HEAD(const std::string& url, utils::http::Headers headers = {},
                    const Params& query_params = {}, bool preload_content = true,
                    const RequestTimeout& timeout = {});
  RESTResponse OPTIONS(const std::string& url, utils::http::Headers headers = {},
                       const Params& query_params = {}, const Params& post_params = {},
                       const Body& body = {}, bool preload_content = true,
                       const RequestTimeout& timeout = {});
  RESTResponse DELETE(const std::string& url, utils::http::Headers headers = {},
                      const Params& query_params = {}, const Body& body = {},
                      bool preload_content = true, const RequestTimeout& timeout = {});
  RESTResponse POST(const std::string& url, utils::http::Headers headers = {},
                    const Params& query_params = {}, const Params& post_params = {},
                    const Body& body = {}, bool preload_content = true,
                    const RequestTimeout& timeout = {});
  RESTResponse PUT(const std::string& url, utils::http::Headers headers = {},
                   const Params& query_params = {}, const Params& post_params = {},
                   const Body& body = {}, bool preload_content = true,
                   const RequestTimeout& timeout = {});
  RESTResponse PATCH(const std::string& url, utils::http::Headers headers = {},
                     const Params& query_params = {}, const Params& post_params = {},
                     const Body& body = {}, bool preload_content = true,
                     const RequestTimeout& timeout = {});

  // What the transport was built with (tests read it to see proxy and TLS choices).
  const utils::http::TransportSettings& transport_settings() const;

 private:
  const PackagePolicy* policy_;
  bool debug_;
  std::shared_ptr<utils::http::Transport> transport_;
};

// Text form of a parameter value: texts unchanged, everything else as JSON text.
std::string param_text(const Json& value);
// Percent-encoding; `safe` characters (beyond the unreserved ones) stay as they are.
std::string quote(std::string_view text, std::string_view safe = "");
// The text with the query part of every URL in it cut to "?...": presigned URLs carry their
// signature there, and such text goes to the log.
std::string redact_url_queries(std::string_view text);
// Query-string form: pairs joined with "&", blanks as "+".
std::string urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vela::rest
