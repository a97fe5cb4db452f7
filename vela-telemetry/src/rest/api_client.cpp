/*
 * Sends the calls the qm_client operations build and keeps the last response. An ApiClient holds a
 * shared Configuration, the base URL, default headers, an optional cookie and a pooled REST
 * client. call_api_raw builds each request in a fixed order: headers, then the path, then query
 * parameters, then authentication, then sending. Default headers override the operation's own, and
 * auth headers override both. The last response is stored under a mutex, so last_response() can
 * read it while calls run.
 */
#include "rest/api_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace vela::rest {
namespace {

// Names match without regard to case. A match keeps its own spelling and gets the new value: an
// existing "accept" set to "Accept" stays "accept". Only when nothing matches is a new pair
// appended.
void put_header(utils::http::Headers& headers, const std::string& name, const std::string& value) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const auto& h) { return utils::iequals(h.first, name); });
  if (it != headers.end()) it->second = value;
  else headers.emplace_back(name, value);
}

}  // namespace

// host_ and rest_client_ read configuration_ during initialization, so configuration_ must stay
// declared before them. The pool size is the policy's fixed_pool_size when set, else
// connection_pool_maxsize.
ApiClient::ApiClient(std::shared_ptr<Configuration> configuration, std::optional<std::string> host,
                     std::optional<std::string> header_name, std::optional<std::string> header_value,
                     std::optional<std::string> cookie_value)
    : cookie(std::move(cookie_value)),
      configuration_(std::move(configuration)),
      host_(host.value_or(configuration_->host)),
      rest_client_(*configuration_, RESTClientObject::kPoolCount,
                   configuration_->policy->fixed_pool_size.value_or(configuration_->connection_pool_maxsize)) {
  // A header name given without a value is set with an empty value.
  if (header_name) set_default_header(*header_name, header_value.value_or(""));
  set_user_agent(configuration_->policy->user_agent());
}

void ApiClient::set_default_header(const std::string& name, const std::string& value) {
  put_header(default_headers_, name, value);
}

std::string ApiClient::user_agent() const {
  // Names are compared exactly here, unlike put_header, so only this spelling is found; with none,
  // the result is empty.
  for (const auto& [k, v] : default_headers_)
    if (k == "User-Agent") return v;
  return {};
}

std::optional<RESTResponse> ApiClient::last_response() const {
  // The copy is taken under the same mutex call_api_raw writes under.
  std::lock_guard lock(last_response_mutex_);
  return last_response_;
}

namespace {

// Deepest nesting of arrays and objects in a JSON text, brackets inside strings not counted;
// stops counting past `limit`.
int json_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  // Backslash escapes are tracked only inside strings, so an escaped quote does not end the
  // string.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Stops once past the limit, so a very deep text is not scanned to the end; the value
      // returned is then limit + 1.
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json ApiClient::parse_body(const std::string& text, const ArrayThinning* thinning) {
  // The depth is checked before any parse. A text nested deeper than kMaxAnswerDepth is refused
  // with an ApiException of status 0.
  if (json_depth(text, kMaxAnswerDepth) > kMaxAnswerDepth)
    throw ApiException(0, fmt::format("Invalid answer: JSON nested deeper than {} levels", kMaxAnswerDepth));
  // Without exceptions the parser marks a failed parse as discarded instead of throwing.
  Json data = thinning ? parse_thinned(text, *thinning) : Json::parse(text, nullptr, false);
  // A body that is not JSON comes back as a JSON string holding the raw text.
  if (data.is_discarded()) return Json(text);
  return data;
}

Pairs ApiClient::parameters_to_tuples(const Params& params, const CollectionFormats& formats) {
  Pairs out;
  for (const auto& [name, value] : params) {
    auto format = formats.find(name);
    // Parameters without a format, and values that are not arrays, become one pair each.
    if (format == formats.end() || !value.is_array()) {
      out.emplace_back(name, param_text(value));
      continue;
    }
    if (format->second == "multi") {
      for (const auto& element : value) out.emplace_back(name, param_text(element));
      continue;
    }
    // Comma is used for csv and for any format name not listed, so ["a","b"] with "pipes" gives
    // "a|b" and with an unknown name "a,b".
    std::string delimiter = ",";
    if (format->second == "ssv") delimiter = " ";
    else if (format->second == "tsv") delimiter = "\t";
    else if (format->second == "pipes") delimiter = "|";
    std::string joined;
    bool first = true;
    for (const auto& element : value) {
      if (!first) joined += delimiter;
      joined += param_text(element);
      first = false;
    }
    out.emplace_back(name, joined);
  }
  return out;
}

std::optional<std::string> ApiClient::select_header_accept(const std::vector<std::string>& accepts) {
  // With nothing to accept there is no value; with no JSON listed the types are joined, giving
  // "text/plain, text/xml".
  if (accepts.empty()) return std::nullopt;
  std::string joined;
  for (const auto& a : accepts) {
    // JSON wins wherever it stands in the list.
    if (utils::iequals(a, "application/json")) return "application/json";
    if (!joined.empty()) joined += ", ";
    joined += a;
  }
  return joined;
}

std::string ApiClient::select_header_content_type(const std::vector<std::string>& content_types) {
  if (content_types.empty()) return "application/json";
  for (const auto& c : content_types)
    if (utils::iequals(c, "application/json") || c == "*/*") return "application/json";
  return content_types.front();
}

void ApiClient::update_params_for_auth(utils::http::Headers& headers, Pairs& query,
                                       const std::vector<std::string>& auth_settings) const {
  if (auth_settings.empty()) return;
  const auto known = configuration_->auth_settings();
  for (const auto& name : auth_settings) {
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& a) { return a.name == name; });
    // Unknown scheme names and empty values add nothing.
    if (it == known.end() || it->value.empty()) continue;
    // Header credentials replace a header of the same name already set; query credentials are
    // appended.
    if (it->in == "header") put_header(headers, it->key, it->value);
    else if (it->in == "query") query.emplace_back(it->key, it->value);
    else throw std::invalid_argument("Authentication token must be in `query` or `header`");
  }
}

RESTResponse ApiClient::call_api_raw(const ApiCall& call) {
  // 1. Headers: the operation's, then the defaults on top, then the cookie.
  utils::http::Headers headers;
  // Operation headers come first, so a default header or the cookie with the same name replaces
  // them.
  for (auto& [k, v] : parameters_to_tuples(call.header_params, call.collection_formats))
    put_header(headers, k, v);
  for (const auto& [k, v] : default_headers_) put_header(headers, k, v);
  if (cookie) put_header(headers, "Cookie", *cookie);

  // 2. Path: each "{name}" replaced by its percent-encoded value.
  std::string path = call.resource_path;
  for (const auto& [k, v] : parameters_to_tuples(call.path_params, call.collection_formats)) {
    const std::string slot = "{" + k + "}";
    const std::string encoded = quote(v, configuration_->safe_chars_for_path_param);
    // The search resumes after the inserted text, so a value that contains the slot is not
    // replaced again.
    for (auto pos = path.find(slot); pos != std::string::npos; pos = path.find(slot, pos + encoded.size()))
      path.replace(pos, slot.size(), encoded);
  }

  // 3. Query and form parameters.
  Pairs query = parameters_to_tuples(call.query_params, call.collection_formats);
  // Copied because the call is const.
  Params post_params = call.post_params;

  // 4. Authentication.
  update_params_for_auth(headers, query, call.auth_settings);

  Params query_params;
  // Each query pair is wrapped back into Json as the request takes it.
  for (auto& [k, v] : query) query_params.emplace_back(k, Json(v));

  // 5-7. Body (already in JSON-ready form), URL, send.
  RESTResponse response = rest_client_.request(call.method, host_ + path, query_params, headers,
                                               call.body, post_params, call.files,
                                               call.preload_content, call.request_timeout);
  // Set only after request returns, so a failed request leaves the previous response in place.
  std::lock_guard lock(last_response_mutex_);
  last_response_ = response;
  return response;
}

ApiResponse<Json> ApiClient::call_api_without_data(const ApiCall& call) {
  RESTResponse response = call_api_raw(call);
  // Returns status and headers only; the body is never decoded.
  return ApiResponse<Json>{std::nullopt, response.status, response.headers};
}

}  // namespace vela::rest
