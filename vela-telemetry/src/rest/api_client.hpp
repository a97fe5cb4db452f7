#pragma once
// The API client of the frame: assembles a call from an operation's parts (path template,
// parameters, headers, body), sends it through RESTClientObject and decodes the answer into the
// operation's response type. Operations of both generated clients are thin wrappers over call_api.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rest/configuration.hpp"
#include "rest/json_thinning.hpp"
#include "rest/model.hpp"
#include "rest/rest_client.hpp"

namespace vela::rest {

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Parameter name to collection format ("multi", "ssv", "tsv", "pipes", "csv").
using CollectionFormats = std::map<std::string, std::string>;

// One call of an operation, as the operation describes it.
struct ApiCall {
  std::string resource_path;  // template with "{name}" slots
  std::string method;
  Params path_params;
  Params query_params;
  Params header_params;
  Body body;
  Params post_params;
  std::vector<FormFile> files;
  std::vector<std::string> auth_settings;
  CollectionFormats collection_formats;
  bool preload_content = true;
  RequestTimeout request_timeout;
};

// Decoded data with the status and headers of the answer (the "_with_http_info" form).
template <class T>
struct ApiResponse {
  std::optional<T> data;
  long status = 0;
  utils::http::Headers headers;
};

// Operations whose parameters may be absent at run time refuse a missing required one before
// any request: "Missing the required parameter `cluster_name` when calling `read_services`".
inline void check_required_parameter(bool present, std::string_view parameter, std::string_view operation) {
  if (!present)
    throw TypeError("Missing the required parameter `" + std::string(parameter) + "` when calling `" +
                    std::string(operation) + "`");
}

class ApiClient {
 public:
  // Builds the transport from the configuration now; `host` overrides the configuration's base URL.
  explicit ApiClient(std::shared_ptr<Configuration> configuration =
                         std::make_shared<Configuration>(),
                     std::optional<std::string> host = std::nullopt,
                     std::optional<std::string> header_name = std::nullopt,
                     std::optional<std::string> header_value = std::nullopt,
                     std::optional<std::string> cookie = std::nullopt);

  const Configuration& configuration() const { return *configuration_; }
  const std::string& host() const { return host_; }
  const PackagePolicy& policy() const { return *configuration_->policy; }

  void set_default_header(const std::string& name, const std::string& value);
  const utils::http::Headers& default_headers() const { return default_headers_; }
  std::string user_agent() const;
  void set_user_agent(const std::string& value) { set_default_header("User-Agent", value); }
  std::optional<std::string> cookie;

  // Steps up to the transport: headers, path, query, authentication, body, URL, send.
  RESTResponse call_api_raw(const ApiCall& call);

  // The whole call: raw exchange, then the answer decoded as `response_type` (C++ type T).
  // With `thinning`, the lists it names are thinned while the answer is parsed (json_thinning.hpp).
  template <class T>
  ApiResponse<T> call_api(const ApiCall& call, std::string_view response_type,
                          const ArrayThinning* thinning = nullptr) {
    RESTResponse response = call_api_raw(call);
    ApiResponse<T> out;
    if (call.preload_content) out.data = deserialize<T>(response, response_type, thinning);
    out.status = response.status;
    out.headers = response.headers;
    return out;
  }

  // Answer without a response type: status and headers only.
  ApiResponse<Json> call_api_without_data(const ApiCall& call);

  static Json sanitize_for_serialization(const Json& value) { return value; }
  static Json sanitize_for_serialization(const Model& model) { return model.to_json_body(); }
  static Json sanitize_for_serialization(const Date& d) { return d.isoformat(); }
  static Json sanitize_for_serialization(const DateTime& d) { return d.isoformat(); }

  // Body text parsed as JSON (or taken as text when it is not JSON), then decoded by the type.
  template <class T>
  T deserialize(const RESTResponse& response, std::string_view response_type,
                const ArrayThinning* thinning = nullptr) const {
    return Codec<T>::from_json(parse_body(response.data, thinning), DecodeContext{&policy()}, response_type);
  }
  // A body nested deeper than kMaxAnswerDepth fails with an ApiException of status 0: such an
  // answer is invalid, and walking it would exhaust the stack.
  static Json parse_body(const std::string& text, const ArrayThinning* thinning = nullptr);
  static constexpr int kMaxAnswerDepth = 512;

  static Pairs parameters_to_tuples(const Params& params, const CollectionFormats& formats);
  static std::optional<std::string> select_header_accept(const std::vector<std::string>& accepts);
  static std::string select_header_content_type(const std::vector<std::string>& content_types);
  void update_params_for_auth(utils::http::Headers& headers, Pairs& query,
                              const std::vector<std::string>& auth_settings) const;

  RESTClientObject& rest_client() { return rest_client_; }

  // The last answer received by any call of this client.
  std::optional<RESTResponse> last_response() const;

 private:
  std::shared_ptr<Configuration> configuration_;
  std::string host_;
  RESTClientObject rest_client_;
  utils::http::Headers default_headers_;
  mutable std::mutex last_response_mutex_;
  std::optional<RESTResponse> last_response_;
};

}  // namespace vela::rest
