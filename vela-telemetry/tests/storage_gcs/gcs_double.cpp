#include "gcs_double.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "testkit/jwt.hpp"
#include "testkit/process.hpp"

namespace gcs_test {

GcsDouble::GcsDouble() {
  auto& s = http_.server();
  s.Post("/token", [this](const httplib::Request& q, httplib::Response& r) { token(q, r); });
  s.Get("/computeMetadata/v1/instance/service-accounts/default/token",
        [this](const httplib::Request& q, httplib::Response& r) { metadata(q, r); });
  s.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& q, httplib::Response& r) { start_upload(q, r); });
  s.Put(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& q, httplib::Response& r) { put_chunk(q, r); });
  http_.start();
}

void GcsDouble::add_bucket(const std::string& name) {
  std::lock_guard lock(mutex_);
  buckets_.insert(name);
}

void GcsDouble::trust_service_account(const std::string& email, const std::filesystem::path& public_pem) {
  std::lock_guard lock(mutex_);
  email_ = email;
  public_pem_ = public_pem;
}

std::optional<std::string> GcsDouble::object(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(bucket + "/" + name);
  if (it == objects_.end()) return std::nullopt;
  return it->second.data;
}

std::optional<std::string> GcsDouble::content_type(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(bucket + "/" + name);
  if (it == objects_.end()) return std::nullopt;
  return it->second.content_type;
}

std::vector<std::string> GcsDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string GcsDouble::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void GcsDouble::fail(httplib::Response& res, int status, const std::string& message) {
  last_error_ = message;
  res.status = status;
  res.set_content(nlohmann::json{{"error", {{"code", status}, {"message", message}}}}.dump(), "application/json");
}

void GcsDouble::token(const httplib::Request& req, httplib::Response& res) {
  ++token_requests_;
  std::lock_guard lock(mutex_);
  auto oauth_error = [&](const std::string& error, const std::string& description) {
    last_error_ = description;
    res.status = 400;
    res.set_content(nlohmann::json{{"error", error}, {"error_description", description}}.dump(), "application/json");
  };
  httplib::Params form;
  httplib::detail::parse_query_text(req.body, form);
  auto value = [&](const char* k) { auto it = form.find(k); return it == form.end() ? std::string() : it->second; };
  if (value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer")
    return oauth_error("unsupported_grant_type", "Invalid grant_type");
  const auto jwt = testkit::verify_rs256_jwt(value("assertion"), public_pem_);
  if (!jwt) return oauth_error("invalid_grant", "Invalid JWT Signature.");
  const auto header = nlohmann::json::parse(jwt->header, nullptr, false);
  const auto claims = nlohmann::json::parse(jwt->claims, nullptr, false);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!header.is_object() || header.value("alg", "") != "RS256" || header.value("kid", "") != "key-id-1")
    return oauth_error("invalid_grant", "Invalid JWT header.");
  if (!claims.is_object() || claims.value("iss", "") != email_ || claims.value("aud", "") != token_uri() ||
      claims.value("scope", "").find("https://www.googleapis.com/auth/devstorage.full_control") == std::string::npos)
    return oauth_error("invalid_grant", "Invalid JWT claims.");
  const auto iat = claims.value("iat", 0LL), exp = claims.value("exp", 0LL);
  if (iat > now + 60 || exp <= now || exp - iat > 3600)
    return oauth_error("invalid_grant", "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe.");
  res.set_content(nlohmann::json{{"access_token", kServiceAccountToken}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump(),
                  "application/json");
}

void GcsDouble::metadata(const httplib::Request& req, httplib::Response& res) {
  ++token_requests_;
  res.set_header("Metadata-Flavor", "Google");
  if (req.get_header_value("Metadata-Flavor") != "Google") {
    res.status = 403;
    return;
  }
  res.set_content(nlohmann::json{{"access_token", kMetadataToken}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump(),
                  "application/json");
}

bool GcsDouble::authorized(const httplib::Request& req, httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  if (anonymous && auth.empty()) return true;
  if (auth == std::string("Bearer ") + kServiceAccountToken || auth == std::string("Bearer ") + kMetadataToken) return true;
  fail(res, 401, "Invalid Credentials");
  return false;
}

void GcsDouble::start_upload(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const std::string bucket = req.matches[1];
  const std::string type = req.get_param_value("uploadType");
  requests_.push_back("POST " + req.path + " " + type);
  if (!authorized(req, res)) return;
  if (!buckets_.count(bucket)) return fail(res, 404, "The specified bucket does not exist.");
  if (type == "media") {
    const std::string name = req.get_param_value("name");
    if (name.empty()) return fail(res, 400, "Required parameter: name");
    if (drop_media_uploads) {
      res.set_content_provider(1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    objects_[bucket + "/" + name] = Object{req.body, req.get_header_value("Content-Type")};
    res.set_content(nlohmann::json{{"bucket", bucket}, {"name", name}, {"size", std::to_string(req.body.size())}}.dump(),
                    "application/json");
    return;
  }
  if (type == "resumable") {
    const auto meta = nlohmann::json::parse(req.body, nullptr, false);
    if (!meta.is_object() || !meta.contains("name")) return fail(res, 400, "Required parameter: name");
    Session session{bucket, meta["name"], req.get_header_value("X-Upload-Content-Type"), "",
                    std::stoull(req.get_header_value("X-Upload-Content-Length"))};
    const std::string id = std::to_string(next_session_++);
    sessions_[id] = session;
    res.set_header("Location", url() + "/upload/storage/v1/b/" + bucket + "/o?uploadType=resumable&upload_id=" + id);
    return;
  }
  fail(res, 400, "Invalid uploadType");
}

void GcsDouble::put_chunk(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const std::string range = req.get_header_value("Content-Range");
  requests_.push_back("PUT " + req.path + " " + range);
  auto it = sessions_.find(req.get_param_value("upload_id"));
  if (it == sessions_.end()) return fail(res, 404, "No such upload session");
  Session& s = it->second;
  auto answer_progress = [&] {
    if (s.data.size() == s.total) {
      objects_[s.bucket + "/" + s.name] = Object{s.data, s.content_type};
      res.set_content(nlohmann::json{{"bucket", s.bucket}, {"name", s.name}, {"size", std::to_string(s.total)}}.dump(),
                      "application/json");
      return;
    }
    res.status = 308;
    if (!s.data.empty()) res.set_header("Range", "bytes=0-" + std::to_string(s.data.size() - 1));
  };
  // "bytes */total": a status query.
  if (range.rfind("bytes */", 0) == 0) return answer_progress();
  unsigned long long first = 0, last = 0, total = 0;
  if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 || total != s.total ||
      last < first || req.body.size() != last - first + 1)
    return fail(res, 400, "Bad Content-Range " + range);
  if (first != s.data.size()) return fail(res, 400, "Chunk does not start where the session ends");
  ++chunks_;
  if (chunks_ == drop_chunk_ && drop_times_ > 0) {
    --drop_times_;
    --chunks_;  // the same chunk comes again
    res.status = 200;
    res.set_content_provider(1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (broken_from_ > 0 && chunks_ >= broken_from_) {
    if (broken_how_ == BrokenSession::keeps_nothing) {
      --chunks_;
      return answer_progress();
    }
    s.data.resize(s.data.size() / 2);
    return answer_progress();
  }
  s.data += req.body;
  answer_progress();
}

std::filesystem::path write_key_file(const std::filesystem::path& dir, const std::string& email,
                                     const std::filesystem::path& private_pem, const std::string& token_uri) {
  const nlohmann::json key = {{"type", "service_account"},
                              {"project_id", "vela-test"},
                              {"private_key_id", "key-id-1"},
                              {"private_key", testkit::read_file(private_pem)},
                              {"client_email", email},
                              {"client_id", "1234567890"},
                              {"token_uri", token_uri}};
  const auto path = dir / (email.substr(0, email.find('@')) + ".json");
  testkit::write_file(path, key.dump(2));
  return path;
}

}  // namespace gcs_test
