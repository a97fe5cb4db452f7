#pragma once
// The error of both generated clients: an HTTP status outside 2xx, or a local failure (status 0).
#include <optional>
#include <stdexcept>
#include <string>

#include "utils/http_transport.hpp"

namespace vela::rest {

struct RESTResponse;

class ApiException : public std::runtime_error {
 public:
  // A local failure: status 0 and a reason.
  ApiException(int status, std::string reason);
  // Built from a response: status, reason phrase, headers and body.
  explicit ApiException(const RESTResponse& response);

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::optional<utils::http::Headers>& headers() const { return headers_; }

 private:
  static std::string render(int status, const std::string& reason,
                            const std::optional<utils::http::Headers>& headers,
                            const std::optional<std::string>& body);

  int status_;
  std::string reason_;
  std::optional<std::string> body_;
  std::optional<utils::http::Headers> headers_;
};

// A model refused a value: a required attribute left absent, or a length limit exceeded.
class ValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An operation called with an option it does not know or without a required parameter.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace vela::rest
