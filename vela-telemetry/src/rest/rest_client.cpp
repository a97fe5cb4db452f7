#include "rest/rest_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "utils/json_writer.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace vela::rest {
namespace {

using utils::http::Headers;

Headers::iterator find_header(Headers& headers, std::string_view name) {
  return std::find_if(headers.begin(), headers.end(),
                      [&](const auto& h) { return utils::iequals(h.first, name); });
}

std::vector<std::pair<std::string, std::string>> text_pairs(const Params& params) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : params) out.emplace_back(k, param_text(v));
  return out;
}

std::chrono::milliseconds seconds_to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

utils::http::TransportSettings settings_from(const Configuration& config) {
  utils::http::TransportSettings settings;
  const bool credentials = config.policy->proxy_credentials && config.proxy_username &&
                           config.proxy_password && !config.proxy_username->empty() &&
                           !config.proxy_password->empty();
  if (config.proxy && !config.proxy->empty()) {
    std::string url = *config.proxy;
    if (credentials) {
      auto scheme_end = url.find("://");
      std::string userinfo = quote(*config.proxy_username) + ":" + quote(*config.proxy_password) + "@";
      if (scheme_end == std::string::npos) url = userinfo + url;
      else url.insert(scheme_end + 3, userinfo);
    }
    settings.proxy = utils::http::ProxyConfig{url, ""};
  } else {
    settings.proxy = utils::http::ProxyConfig{"", ""};  // direct connections
  }
  settings.tls.verify = config.verify_ssl;
  settings.tls.ca_bundle = config.ssl_ca_cert.value_or("");
  settings.tls.client_cert = config.cert_file.value_or("");
  settings.tls.client_key = config.key_file.value_or("");
  return settings;
}

std::string multipart_body(const Params& fields, const std::vector<FormFile>& files,
                           const std::string& boundary) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += param_text(value) + "\r\n";
  }
  for (const auto& f : files) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" + f.file_name + "\"\r\n";
    body += "Content-Type: " + f.mime_type + "\r\n\r\n";
    body += f.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace

std::string param_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return utils::dump_json(value, utils::JsonLayout::tight());
}

std::string quote(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string redact_url_queries(std::string_view text) {
  auto ends_url = [](char c) {
    return c == '"' || c == '\'' || c == '<' || c == '>' || std::isspace(static_cast<unsigned char>(c));
  };
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    std::size_t end = scheme + 3;
    while (end < text.size() && !ends_url(text[end]) && text[end] != '?') ++end;
    out.append(text.substr(pos, end - pos));
    pos = end;
    if (end < text.size() && text[end] == '?') {
      out += "?...";
      while (pos < text.size() && !ends_url(text[pos])) ++pos;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto plus = [](std::string_view s) {
    std::string q = quote(s, " ");
    std::replace(q.begin(), q.end(), ' ', '+');
    return q;
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += "&";
    out += plus(k) + "=" + plus(v);
  }
  return out;
}

std::string RESTResponse::getheader(std::string_view name, std::string default_value) const {
  for (const auto& [k, v] : headers)
    if (utils::iequals(k, name)) return v;
  return default_value;
}

RESTClientObject::RESTClientObject(const Configuration& configuration, int /*pools_size*/,
                                   std::optional<int> /*maxsize*/)
    : policy_(configuration.policy),
      debug_(configuration.debug),
      transport_(std::make_shared<utils::http::Transport>(settings_from(configuration))) {}

const utils::http::TransportSettings& RESTClientObject::transport_settings() const {
  return transport_->settings();
}

RESTResponse RESTClientObject::request(std::string method, const std::string& url,
                                       const Params& query_params, Headers headers,
                                       const Body& body, const Params& post_params,
                                       const std::vector<FormFile>& files, bool preload_content,
                                       const RequestTimeout& timeout) {
  method = utils::to_upper(method);
  static const std::vector<std::string> kMethods = {"GET", "HEAD", "DELETE", "POST",
                                                    "PUT", "PATCH", "OPTIONS"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
    throw std::invalid_argument("Unsupported HTTP method: " + method);
  const bool has_body = !std::holds_alternative<std::monostate>(body);
  if ((!post_params.empty() || !files.empty()) && has_body)
    throw std::invalid_argument("body parameter cannot be used with post_params parameter.");

  utils::http::Request req;
  req.method = method;
  if (const auto* total = std::get_if<double>(&timeout)) {
    req.total_timeout = seconds_to_ms(*total);
  } else if (const auto* pair = std::get_if<TimeLimitPair>(&timeout)) {
    req.connect_timeout = seconds_to_ms(pair->connect);
    req.read_timeout = seconds_to_ms(pair->read);
  }

  if (find_header(headers, "Content-Type") == headers.end())
    headers.emplace_back("Content-Type", "application/json");

  req.url = url;
  if (!query_params.empty()) req.url += "?" + urlencode(text_pairs(query_params));

  if (method != "GET" && method != "HEAD") {
    auto content_type_it = find_header(headers, "Content-Type");
    const std::string content_type = content_type_it->second;
    if (utils::to_lower(content_type).find("json") != std::string::npos) {
      if (const auto* json = std::get_if<Json>(&body)) {
        const bool empty = json->is_null() || (json->is_object() && json->empty()) ||
                           (json->is_string() && json->get<std::string>().empty());
        if (!empty || policy_->send_empty_json_body)
          req.body = utils::dump_json(*json, utils::JsonLayout::tight(true));
      } else if (const auto* text = std::get_if<std::string>(&body)) {
        if (!text->empty() || policy_->send_empty_json_body) req.body = utils::dump_json(Json(*text), utils::JsonLayout::tight(true));
      } else if (policy_->empty_json_body_as_object) {
        req.body = "{}";
      }
    } else if (content_type == "application/x-www-form-urlencoded") {
      req.body = urlencode(text_pairs(post_params));
    } else if (content_type == "multipart/form-data") {
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      const std::string boundary = fmt::format("{:016x}{:016x}", rng(), rng());
      headers.erase(content_type_it);
      headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
      req.body = multipart_body(post_params, files, boundary);
    } else if (const auto* text = std::get_if<std::string>(&body)) {
      req.body = *text;
    } else {
      throw ApiException(0, policy_->content_type_error);
    }
  }
  req.headers = std::move(headers);

  utils::http::Response response;
  try {
    response = transport_->perform(req);
  } catch (const utils::http::TransportError& e) {
    if (e.kind() == utils::http::TransportError::Kind::Tls)
      throw ApiException(0, std::string("TlsError\n") + e.what());
    throw;
  }

  RESTResponse r{response.status, response.reason, std::move(response.body), std::move(response.headers)};
  if (preload_content) {
    utils::Logger(policy_->package_name + ".rest").debug("response body: " + redact_url_queries(r.data));
  }
  if (r.status < 200 || r.status > 299) throw ApiException(r);
  return r;
}

RESTResponse RESTClientObject::GET(const std::string& url, Headers headers, const Params& query_params,
                                   bool preload_content, const RequestTimeout& timeout) {
  return request("GET", url, query_params, std::move(headers), {}, {}, {}, preload_content, timeout);
}

RESTResponse RESTClientObject::HEAD(const std::string& url, Headers headers, const Params& query_params,
                                    bool preload_content, const RequestTimeout& timeout) {
  return request("HEAD", url, query_params, std::move(headers), {}, {}, {}, preload_content, timeout);
}

RESTResponse RESTClientObject::OPTIONS(const std::string& url, Headers headers,
                                       const Params& query_params, const Params& post_params,
                                       const Body& body, bool preload_content,
                                       const RequestTimeout& timeout) {
  return request("OPTIONS", url, query_params, std::move(headers), body, post_params, {},
                 preload_content, timeout);
}

RESTResponse RESTClientObject::DELETE(const std::string& url, Headers headers,
                                      const Params& query_params, const Body& body,
                                      bool preload_content, const RequestTimeout& timeout) {
  return request("DELETE", url, query_params, std::move(headers), body, {}, {}, preload_content, timeout);
}

RESTResponse RESTClientObject::POST(const std::string& url, Headers headers, const Params& query_params,
                                    const Params& post_params, const Body& body, bool preload_content,
                                    const RequestTimeout& timeout) {
  return request("POST", url, query_params, std::move(headers), body, post_params, {},
                 preload_content, timeout);
}

RESTResponse RESTClientObject::PUT(const std::string& url, Headers headers, const Params& query_params,
                                   const Params& post_params, const Body& body, bool preload_content,
                                   const RequestTimeout& timeout) {
  return request("PUT", url, query_params, std::move(headers), body, post_params, {},
                 preload_content, timeout);
}

RESTResponse RESTClientObject::PATCH(const std::string& url, Headers headers,
                                     const Params& query_params, const Params& post_params,
                                     const Body& body, bool preload_content,
                                     const RequestTimeout& timeout) {
  return request("PATCH", url, query_params, std::move(headers), body, post_params, {},
                 preload_content, timeout);
}

}  // namespace vela::rest
