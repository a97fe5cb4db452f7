// Where credentials and the region come from: the default chain in its order, against local
// doubles of the token service, the container endpoint and the instance metadata service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "s3_test_support.hpp"
#include "storage/s3/config.hpp"
#include "storage/s3/credentials.hpp"
#include "storage/s3/s3.hpp"
#include "testkit/net.hpp"
#include "testkit/temp_dir.hpp"

namespace s3 = vela::storage::s3;
using s3test::Env;
using s3test::lookup;

namespace {

// Each "%s" is replaced by a tag so every source's answer can be told apart: tag "IMDS" gives
// AccessKeyId "ASIAIMDS" and Token "session-token-IMDS".
const char* kTemporaryJson = R"({"Code": "Success", "AccessKeyId": "ASIA%s", "SecretAccessKey": "temp/secret",
  "Token": "session-token-%s", "Expiration": "2099-01-01T00:00:00Z"})";

std::string temporary_json(const std::string& tag) {
  std::string json = kTemporaryJson;
  // The search starts again from the beginning after each replacement, until no "%s" remains.
  for (auto at = json.find("%s"); at != std::string::npos; at = json.find("%s")) json.replace(at, 2, tag);
  return json;
}

// The credential endpoints of a cloud host, on one loopback port.
class CredentialEndpoints {
 public:
  bool token_flow = true;  // false: the metadata service answers 404 to token requests
  std::string seen_container_authorization;
  std::string seen_sts_form;

  // All routes share one loopback port: the metadata token exchange and role credentials, a
  // container credentials URI that records the Authorization header it got, and a token service at
  // "/" that records the posted form.
  CredentialEndpoints() {
    server_.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      if (!token_flow) return void(res.status = 404);
      // A token request without the TTL header gets 400, so the client has to send it.
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) return void(res.status = 400);
      res.set_content("imds-token", "text/plain");
    });
    // With the token flow off every request is authorised without a token, which is how the 404
    // path is exercised.
    auto authorised = [this](const httplib::Request& req) {
      return !token_flow || req.get_header_value("X-aws-ec2-metadata-token") == "imds-token";
    };
    server_.Get("/latest/meta-data/iam/security-credentials/", [=](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req)) return void(res.status = 401);
      // The role list ends in a newline, so the client has to trim it before asking for
      // .../node-role.
      res.set_content("node-role\n", "text/plain");
    });
    server_.Get("/latest/meta-data/iam/security-credentials/node-role",
                [=](const httplib::Request& req, httplib::Response& res) {
                  if (!authorised(req)) return void(res.status = 401);
                  res.set_content(temporary_json("IMDS"), "application/json");
                });
    server_.Get("/container/creds", [this](const httplib::Request& req, httplib::Response& res) {
      seen_container_authorization = req.get_header_value("Authorization");
      res.set_content(temporary_json("CONTAINER"), "application/json");
    });
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      seen_sts_form = req.body;
      // Only a form naming AssumeRoleWithWebIdentity and the token from the token file succeeds;
      // anything else gets a 400 InvalidIdentityToken error body.
      if (req.body.find("Action=AssumeRoleWithWebIdentity") == std::string::npos ||
          req.body.find("WebIdentityToken=jwt-from-file") == std::string::npos) {
        res.status = 400;
        return res.set_content("<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>bad token</Message>"
                               "</Error></ErrorResponse>",
                               "text/xml");
      }
      res.set_content(
          "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
          "<AccessKeyId>ASIAWEB</AccessKeyId><SecretAccessKey>web/secret</SecretAccessKey>"
          "<SessionToken>web-token</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration>"
          "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>",
          "text/xml");
    });
    // The metadata client keeps its connections for the whole process: close each after its answer,
    // or stopping the server would wait for them to time out.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();  // stop() needs a running loop
  }
  // stop() ends the listen loop and join waits for the thread, so no handler runs once the members
  // are destroyed.
  ~CredentialEndpoints() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// expected_key is compared exactly on success, and as a prefix of the error text when error is
// true.
struct ChainCase {
  std::string name;
  Env env;
  std::string expected_key;  // or the start of the error text
  bool error = false;
};

TEST(CredentialChain, TakesTheFirstSourceThatHasCredentials) {
  CredentialEndpoints endpoints;
  testkit::TempDir dir("s3-creds");
  const auto credentials_file = dir.write("credentials",
                                          "[default]\naws_access_key_id = AKIDFILEDEFAULT\naws_secret_access_key = s1\n"
                                          "[ops]\naws_access_key_id=AKIDFILEOPS\naws_secret_access_key=s2\n"
                                          "aws_session_token = tok\n");
  const auto config_file = dir.write("config",
                                     "[profile cfg]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = s3\n"
                                     "[profile assumed]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = ops\n");
  const auto token_file = dir.write("web-token", "jwt-from-file\n");
  // The metadata endpoint points at a closed port so the instance-profile step fails quickly in
  // cases that should not reach it.
  const testkit::ClosedPort closed_port;
  const auto closed = closed_port.url();

  const Env files = {{"AWS_SHARED_CREDENTIALS_FILE", credentials_file.string()},
                     {"AWS_CONFIG_FILE", config_file.string()},
                     {"AWS_EC2_METADATA_SERVICE_ENDPOINT", closed}};
  // Builds one case's environment: either the shared files or only the closed metadata endpoint,
  // HOME moved to a path that does not exist, then the extra entries, which override the base.
  auto with = [&](Env extra, bool with_files = true) {
    Env env = with_files ? files : Env{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", closed}};
    env["HOME"] = "/nonexistent";
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  const Env web = {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file.string()},
                   {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"},
                   {"AWS_ENDPOINT_URL_STS", endpoints.url()}};
  const Env container = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoints.url() + "/container/creds"},
                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}};
  auto merge = [](Env a, const Env& b) {
    for (auto& [k, v] : b) a[k] = v;
    return a;
  };

  // The cases follow the chain: environment keys, then the shared files with AWS_PROFILE picking
  // the section, then web identity, container and instance profile; "web identity before
  // container" sets both and expects the web identity key. "cfg" exists only in the config file,
  // and "assumed", which names a role_arn, is an error rather than an assumed role.
  const std::vector<ChainCase> cases = {
      {"environment first", with({{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "x"}}), "AKIDENV"},
      {"default profile", with({}), "AKIDFILEDEFAULT"},
      {"named profile", with({{"AWS_PROFILE", "ops"}}), "AKIDFILEOPS"},
      {"profile in the config file", with({{"AWS_PROFILE", "cfg"}}), "AKIDCONFIG"},
      {"unknown profile", with({{"AWS_PROFILE", "nosuch"}}), "The config profile (nosuch) could not be found", true},
      {"assume-role profiles are refused clearly", with({{"AWS_PROFILE", "assumed"}}), "Profile assumed gets", true},
      {"web identity", with(web, false), "ASIAWEB"},
      {"web identity before container", with(merge(web, container), false), "ASIAWEB"},
      {"container", with(container, false), "ASIACONTAINER"},
      {"container only from safe hosts",
       with({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.10/creds"}}, false),
       "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https", true},
      {"instance profile", with({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoints.url()}}, false), "ASIAIMDS"},
      {"metadata service switched off",
       with({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoints.url()}, {"AWS_EC2_METADATA_DISABLED", "true"}}, false),
       "Unable to locate credentials", true},
      {"nothing anywhere", with({}, false), "Unable to locate credentials", true},
  };
  // One transport serves every case in turn.
  vela::utils::http::Transport transport;
  for (const auto& c : cases) {
    const auto env = lookup(c.env);
    try {
      const auto credentials = s3::resolve_credentials(env, s3::load_shared_files(env), transport);
      EXPECT_FALSE(c.error) << c.name << ": expected an error";
      EXPECT_EQ(credentials.access_key_id, c.expected_key) << c.name;
    } catch (const s3::CredentialsError& e) {
      EXPECT_TRUE(c.error) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.expected_key, 0), 0u) << c.name << ": " << e.what();
    }
  }
  // The container token travelled as the Authorization header, and the role ARN reached the token
  // service form-encoded, ":" as %3A and "/" as %2F.
  EXPECT_EQ(endpoints.seen_container_authorization, "container-auth");
  EXPECT_NE(endpoints.seen_sts_form.find("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fweb"), std::string::npos);
}

TEST(CredentialChain, InstanceProfileWorksWithAndWithoutTheTokenFlow) {
  for (bool token_flow : {true, false}) {
    CredentialEndpoints endpoints;
    // token_flow is set before any request; with it false the token PUT gets 404 and the plain
    // requests must still give the same credentials.
    endpoints.token_flow = token_flow;
    const auto env = lookup({{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoints.url()}});
    vela::utils::http::Transport transport;
    const auto credentials = s3::resolve_credentials(env, s3::load_shared_files(env), transport);
    EXPECT_EQ(credentials.access_key_id, "ASIAIMDS") << token_flow;
    EXPECT_EQ(credentials.session_token, "session-token-IMDS");
    // The expiration from the JSON answer must be carried into the credentials.
    ASSERT_TRUE(credentials.expiration.has_value());
  }
}

TEST(CredentialChain, TemporaryCredentialsSignWithTheirSessionToken) {
  CredentialEndpoints endpoints;
  s3fake::Options options;
  // The double accepts only the temporary key together with its session token, so the upload
  // passes only when requests carry the token fetched from the metadata double.
  options.keys = {{"ASIAIMDS", "temp/secret", "session-token-IMDS"}};
  s3fake::S3Double server(options);
  server.create_bucket("bucket");
  testkit::TempDir dir("s3-session");
  const auto file = dir.write("f.txt", "payload");

  Env env = s3test::env_for(server.endpoint());
  // Removing the static keys and the metadata switch leaves the instance profile as the source the
  // chain reaches.
  env.erase("AWS_ACCESS_KEY_ID");
  env.erase("AWS_SECRET_ACCESS_KEY");
  env.erase("AWS_EC2_METADATA_DISABLED");
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = endpoints.url();
  s3::upload("bucket", file, std::nullopt, "k", std::nullopt, false, s3test::options_for(env));
  EXPECT_TRUE(server.object("bucket", "k"));
}

TEST(Region, ComesFromTheFirstPlaceThatNamesOne) {
  testkit::TempDir dir("s3-region");
  const auto config = dir.write("config", "[default]\nregion = eu-central-1\n[profile ops]\nregion = ap-south-1\n");
  struct Case {
    std::optional<std::string> given;
    Env env;
    std::string expected;
  };
  const std::string cfg = config.string();
  // The given region wins, then AWS_REGION, then AWS_DEFAULT_REGION, then the config section for
  // AWS_PROFILE or default; in the last case an empty given region and an empty AWS_REGION both
  // count as unset, so the result falls back to us-east-1.
  const std::vector<Case> cases = {
      {"us-west-2", {{"AWS_REGION", "eu-west-1"}, {"AWS_CONFIG_FILE", cfg}}, "us-west-2"},
      {std::nullopt, {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}}, "eu-west-1"},
      {std::nullopt, {{"AWS_DEFAULT_REGION", "eu-west-2"}, {"AWS_CONFIG_FILE", cfg}}, "eu-west-2"},
      {std::nullopt, {{"AWS_CONFIG_FILE", cfg}}, "eu-central-1"},
      {std::nullopt, {{"AWS_CONFIG_FILE", cfg}, {"AWS_PROFILE", "ops"}}, "ap-south-1"},
      {"", {{"AWS_REGION", ""}, {"HOME", "/nonexistent"}}, "us-east-1"},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    // emplace keeps a HOME that a case already sets.
    env.emplace("HOME", "/nonexistent");
    const auto lookup_env = lookup(env);
    EXPECT_EQ(s3::resolve_region(c.given, lookup_env, s3::load_shared_files(lookup_env)), c.expected);
  }
}

TEST(Endpoint, AddressingFollowsTheEndpointAndBucketName) {
  struct Case {
    Env env;
    std::string bucket;
    std::string expected;
  };
  // Bucket names without dots go in the host and dotted names go in the path; cn- regions use
  // amazonaws.com.cn; a configured endpoint uses path style without doubling its trailing slash,
  // AWS_ENDPOINT_URL_S3 wins over AWS_ENDPOINT_URL, and AWS_IGNORE_CONFIGURED_ENDPOINT_URLS drops
  // both. The key "a b/c" keeps its slash and encodes the space as %20.
  const std::vector<Case> cases = {
      {{{"AWS_REGION", "eu-west-1"}}, "logs", "https://logs.s3.eu-west-1.amazonaws.com/a%20b/c"},
      {{{"AWS_REGION", "cn-north-1"}}, "logs", "https://logs.s3.cn-north-1.amazonaws.com.cn/a%20b/c"},
      {{{"AWS_REGION", "us-east-1"}}, "my.dotted.bucket", "https://s3.us-east-1.amazonaws.com/my.dotted.bucket/a%20b/c"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:9/"}}, "logs", "http://127.0.0.1:9/logs/a%20b/c"},
      {{{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_ENDPOINT_URL_S3", "http://b:2"}}, "logs", "http://b:2/logs/a%20b/c"},
      {{{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}, {"AWS_REGION", "us-east-2"}},
       "logs", "https://logs.s3.us-east-2.amazonaws.com/a%20b/c"},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    env["HOME"] = "/nonexistent";
    s3::ClientOptions options;
    options.env = lookup(env);
    s3::Client client(std::nullopt, options);
    EXPECT_EQ(client.object_url(c.bucket, "a b/c"), c.expected);
  }
}

}  // namespace
