/*
 * Builds the message of ApiException: both constructors pass their parts to render before the
 * std::runtime_error base is made, so what() already holds the status and reason, plus the headers
 * and body when a response is given.
 */
#include "rest/api_exception.hpp"

#include <nlohmann/json.hpp>

#include "rest/rest_client.hpp"
#include "utils/json_writer.hpp"

namespace vela::rest {

ApiException::ApiException(int status, std::string reason)
    : std::runtime_error(render(status, reason, std::nullopt, std::nullopt)),
      status_(status),
      reason_(std::move(reason)) {}

ApiException::ApiException(const RESTResponse& response)
    : std::runtime_error(render(static_cast<int>(response.status), response.reason, response.headers,
                                response.data)),
      status_(static_cast<int>(response.status)),
      reason_(response.reason),
      body_(response.data),
      headers_(response.headers) {}

std::string ApiException::render(int status, const std::string& reason,
                                 const std::optional<utils::http::Headers>& headers,
                                 const std::optional<std::string>& body) {
  // A local failure with reason "timeout" renders as "(0)\nReason: timeout\n". The header and body
  // lines are added only when they are present and not empty.
  std::string text = "(" + std::to_string(status) + ")\nReason: " + reason + "\n";
  if (headers && !headers->empty()) {
    // Headers as one JSON object in arrival order.
    nlohmann::ordered_json printed = nlohmann::ordered_json::object();
    // With ordered_json, a header name that repeats keeps its first position and takes the later
    // value.
    for (const auto& [name, value] : *headers) printed[name] = value;
    text += "HTTP response headers: " +
            utils::dump_json(printed, utils::JsonLayout::tight()) + "\n";
  }
  if (body && !body->empty()) text += "HTTP response body: " + *body + "\n";
  return text;
}

}  // namespace vela::rest
