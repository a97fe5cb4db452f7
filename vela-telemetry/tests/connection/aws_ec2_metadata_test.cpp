// Instance metadata lookups against a loopback double of the metadata service that checks the
// token handshake as the real service does.
#include <gtest/gtest.h>

#include <mutex>

#include "fixtures.hpp"
#include "utils/aws_ec2_metadata.hpp"
#include "utils/process_env.hpp"

namespace env = vela::utils::process_env;
using Text = std::optional<std::string>;

namespace {

constexpr const char* kToken = "AQAEAtok-123==";

enum class Mode { TokenRequired, Open, Missing, Forbidden, ServerError, Unavailable, TokenRefused };

class MetadataDouble {
 public:
  explicit MetadataDouble(Mode mode) : mode_(mode) {
    server_.http().Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      record("PUT token ttl=" + req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds"));
      if (mode_ == Mode::TokenRefused) {
        res.status = 403;
        return;
      }
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds") != "60") {
        res.status = 400;
        return;
      }
      res.set_content(kToken, "text/plain");
    });
    auto answer = [this](const std::string& value) {
      return [this, value](const httplib::Request& req, httplib::Response& res) {
        const bool has_token = req.get_header_value("X-aws-ec2-metadata-token") == kToken;
        record(std::string("GET ") + (has_token ? "with token" : "without token") +
               (req.get_header_value("Connection") == "close" ? "" : " (no Connection: close)"));
        switch (mode_) {
          case Mode::TokenRequired: res.status = has_token ? 200 : 401; break;
          case Mode::Open: res.status = 200; break;
          case Mode::Missing: res.status = 404; break;
          case Mode::Forbidden: res.status = 403; break;
          case Mode::ServerError: res.status = 500; break;
          case Mode::Unavailable: res.status = 503; break;
          case Mode::TokenRefused: res.status = 200; break;
        }
        res.set_content(res.status == 200 ? value : std::string("<html>error page</html>"), "text/plain");
      };
    };
    server_.http().Get("/latest/meta-data/placement/region", answer("eu-west-1"));
    server_.http().Get("/latest/meta-data/services/domain", answer("amazonaws.com"));
    server_.start();
  }
  std::string endpoint() const { return server_.url(""); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(line));
  }
  Mode mode_;
  fixtures::Server server_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

const std::string kPut = "PUT token ttl=60";
const std::string kGetWithToken = "GET with token";
const std::string kGetWithoutToken = "GET without token";

}  // namespace

TEST(InstanceMetadata, FollowsTheTokenAndNoTokenFlows) {
  struct Case {
    std::string name;
    Mode mode;
    bool use_token;
    bool domain;
    Text want;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"token flow", Mode::TokenRequired, true, false, "eu-west-1", {kPut, kGetWithToken}},
      {"domain with token", Mode::TokenRequired, true, true, "amazonaws.com", {kPut, kGetWithToken}},
      {"401 without token repeats once with a token", Mode::TokenRequired, false, false, "eu-west-1",
       {kGetWithoutToken, kPut, kGetWithToken}},
      {"no-token flow", Mode::Open, false, true, "amazonaws.com", {kGetWithoutToken}},
      {"404 is none", Mode::Missing, true, false, {}, {kPut, kGetWithToken}},
      {"403 with token is none", Mode::Forbidden, true, false, {}, {kPut, kGetWithToken}},
      {"403 without token tries once more, then none", Mode::Forbidden, false, false, {},
       {kGetWithoutToken, kPut, kGetWithToken}},
      {"500 is none", Mode::ServerError, true, false, {}, {kPut, kGetWithToken}},
      {"an error page is never a value", Mode::Unavailable, false, false, {}, {kGetWithoutToken}},
      {"refused token is none", Mode::TokenRefused, true, false, {}, {kPut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::CleanEnvironment clean;
    MetadataDouble service(c.mode);
    env::set("AWS_EC2_METADATA_SERVICE_ENDPOINT", service.endpoint() + "/");
    auto value = c.domain ? vela::utils::get_aws_instance_domain(c.use_token)
                          : vela::utils::get_aws_instance_region(c.use_token);
    EXPECT_EQ(value, c.want);
    EXPECT_EQ(service.requests(), c.requests);
  }
}

TEST(InstanceMetadata, GoesDirectAndRemovesProxyVariablesForGood) {
  fixtures::CleanEnvironment clean;
  MetadataDouble service(Mode::TokenRequired);
  const std::string dead = "http://127.0.0.1:" + std::to_string(fixtures::closed_port());
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) env::set(name, dead);
  env::set("AWS_EC2_METADATA_SERVICE_ENDPOINT", service.endpoint());
  EXPECT_EQ(vela::utils::get_aws_instance_region(), "eu-west-1");
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
    EXPECT_FALSE(env::get(name)) << name;
  }
}

TEST(InstanceMetadata, AnUnreachableServiceIsNone) {
  fixtures::DroppingServer dropping;
  const std::string endpoints[] = {
      "http://127.0.0.1:" + std::to_string(fixtures::closed_port()),
      "http://127.0.0.1:" + std::to_string(dropping.port()),
  };
  for (const auto& endpoint : endpoints) {
    for (bool use_token : {true, false}) {
      fixtures::CleanEnvironment clean;
      env::set("AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint);
      EXPECT_EQ(vela::utils::get_aws_instance_region(use_token), std::nullopt) << endpoint;
    }
  }
}

TEST(InstanceMetadata, DefaultsToTheLinkLocalEndpoint) {
  fixtures::CleanEnvironment clean;
  EXPECT_EQ(vela::utils::metadata_service_endpoint(), "http://169.254.169.254");
  env::set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://[fd00:ec2::254]/");
  EXPECT_EQ(vela::utils::metadata_service_endpoint(), "http://[fd00:ec2::254]");
}
