// The REST frame against a loopback HTTP server that records what arrives, for both package
// policies (ingestion and cluster manager), plus tinyproxy for the proxy path.
#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <thread>

#include "ingestion_double.hpp"
#include "ingestra_client/models.hpp"
#include "rest/api_client.hpp"
#include "testkit/tinyproxy.hpp"

namespace {

using vela::rest::ApiCall;
using vela::rest::ApiClient;
using vela::rest::ApiException;
using vela::rest::Configuration;
using vela::rest::Json;

struct Seen {
  std::string method, path, target, body, content_type, user_agent, authorization, custom;
};

// Plain HTTP on loopback: records each request and answers by path.
class EchoServer {
 public:
  EchoServer() {
    auto handler = [this](const httplib::Request& q, httplib::Response& r) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({q.method, q.path, q.target, q.body, q.get_header_value("Content-Type"),
                         q.get_header_value("User-Agent"), q.get_header_value("Authorization"),
                         q.get_header_value("X-Custom")});
      }
      if (q.path == "/missing") {
        r.status = 404;
        r.set_content(R"({"message":"no such thing"})", "application/json");
        return;
      }
      if (q.path == "/date") return r.set_content(R"({"day":"2024-02-30"})", "application/json");
      r.set_content(R"({"ok":true})", "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EchoServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Seen last() const {
    std::lock_guard lock(mutex_);
    return seen_.back();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

std::shared_ptr<ApiClient> client_for(const vela::rest::PackagePolicy& policy, const std::string& host) {
  auto config = std::make_shared<Configuration>(policy);
  config->host = host;
  return std::make_shared<ApiClient>(config);
}

TEST(RestFrame, PostWithoutBodyFollowsEachPackagesRule) {
  EchoServer server;
  struct Case { const vela::rest::PackagePolicy* policy; std::string body; std::string agent_prefix; };
  const Case cases[] = {
      {&vela::rest::ingestion_policy(), "{}", "Swagger-Codegen/1.0.0/"},
      {&vela::rest::cluster_manager_policy(), "", "Swagger-Codegen/40.0.3/"},
  };
  for (const auto& c : cases) {
    auto client = client_for(*c.policy, server.url());
    ApiCall call;
    call.resource_path = "/things";
    call.method = "POST";
    client->call_api_without_data(call);
    const Seen seen = server.last();
    EXPECT_EQ(seen.body, c.body) << c.policy->package_name;
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_TRUE(seen.user_agent.starts_with(c.agent_prefix)) << seen.user_agent;
  }
}

TEST(RestFrame, CallAssemblyEncodesPathQueryHeadersAndAuth) {
  EchoServer server;
  auto config = std::make_shared<Configuration>(vela::rest::cluster_manager_policy());
  config->host = server.url() + "/api/v40";
  config->username = "admin";
  config->password = "s3cret";
  ApiClient client(config);
  client.set_default_header("Content-Type", "application/json; charset=utf-8");
  ApiCall call;
  call.resource_path = "/clusters/{clusterName}/services";
  call.method = "GET";
  call.path_params = {{"clusterName", "a/b c"}};
  call.query_params = {{"view", "FULL"}, {"ids", Json::array({1, 2, 3})}, {"tags", Json::array({"x y", "z"})},
                       {"names", Json::array({"p", "q"})}};
  call.collection_formats = {{"ids", "csv"}, {"tags", "multi"}, {"names", "pipes"}};
  call.header_params = {{"Content-Type", "text/plain"}, {"X-Custom", 7}};
  call.auth_settings = {"basic"};
  auto response = client.call_api<Json>(call, "object");
  EXPECT_EQ(response.data->dump(), R"({"ok":true})");
  const Seen seen = server.last();
  EXPECT_EQ(seen.target, "/api/v40/clusters/a%2Fb%20c/services?view=FULL&ids=1%2C2%2C3&tags=x+y&tags=z&names=p%7Cq");
  EXPECT_EQ(seen.content_type, "application/json; charset=utf-8");  // the default header wins
  EXPECT_EQ(seen.custom, "7");
  EXPECT_EQ(seen.authorization, "Basic YWRtaW46czNjcmV0");
}

TEST(RestFrame, MissingRequiredParameterIsRefusedByName) {
  EXPECT_NO_THROW(vela::rest::check_required_parameter(true, "input", "put_record"));
  try {
    vela::rest::check_required_parameter(false, "input", "put_record");
    FAIL();
  } catch (const vela::rest::TypeError& e) {
    EXPECT_STREQ(e.what(), "Missing the required parameter `input` when calling `put_record`");
  }
}

TEST(RestFrame, UrlQueriesAreCutFromLoggedText) {
  EXPECT_EQ(vela::rest::redact_url_queries(R"({"u":"https://h/p?X-Sig=abc&k=1","v":"a?b"} http://x/y?z end)"),
            R"({"u":"https://h/p?...","v":"a?b"} http://x/y?... end)");
  EXPECT_EQ(vela::rest::redact_url_queries("no urls here?"), "no urls here?");
}

TEST(RestFrame, HeaderSelectionAndCollectionFormats) {
  EXPECT_EQ(ApiClient::select_header_accept({}), std::nullopt);
  EXPECT_EQ(ApiClient::select_header_accept({"text/plain", "Application/JSON"}), "application/json");
  EXPECT_EQ(ApiClient::select_header_accept({"text/plain", "text/csv"}), "text/plain, text/csv");
  EXPECT_EQ(ApiClient::select_header_content_type({}), "application/json");
  EXPECT_EQ(ApiClient::select_header_content_type({"text/plain", "*/*"}), "application/json");
  EXPECT_EQ(ApiClient::select_header_content_type({"text/plain", "text/csv"}), "text/plain");
  const Json list = Json::array({"a", "b"});
  struct Case { std::string format; vela::rest::Pairs expected; };
  const Case cases[] = {
      {"multi", {{"p", "a"}, {"p", "b"}}}, {"ssv", {{"p", "a b"}}}, {"tsv", {{"p", "a\tb"}}},
      {"pipes", {{"p", "a|b"}}},           {"csv", {{"p", "a,b"}}}, {"other", {{"p", "a,b"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ApiClient::parameters_to_tuples({{"p", list}}, {{"p", c.format}}), c.expected) << c.format;
}

TEST(RestFrame, HttpErrorBecomesApiExceptionWithFourParts) {
  EchoServer server;
  auto client = client_for(vela::rest::ingestion_policy(), server.url());
  ApiCall call;
  call.resource_path = "/missing";
  call.method = "GET";
  try {
    client->call_api_without_data(call);
    FAIL() << "404 accepted";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 404);
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("(404)\nReason: Not Found\nHTTP response headers: {")) << text;
    EXPECT_NE(text.find("\"content-type\":\"application/json\""), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nHTTP response body: {\"message\":\"no such thing\"}\n")) << text;
  }
}

TEST(RestFrame, RequestRulesRefuseWhatCannotBeSent) {
  EchoServer server;
  Configuration config(vela::rest::ingestion_policy());
  vela::rest::RESTClientObject rest(config);
  EXPECT_THROW(rest.request("TRACE", server.url()), std::invalid_argument);
  try {
    rest.request("POST", server.url(), {}, {}, Json::object({{"a", 1}}), {{"f", "v"}});
    FAIL() << "body and form accepted together";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "body parameter cannot be used with post_params parameter.");
  }
  try {
    rest.request("POST", server.url(), {}, {{"Content-Type", "application/xml"}}, Json::object({{"a", 1}}));
    FAIL() << "JSON data sent as XML";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_TRUE(e.reason().starts_with("Cannot prepare a request message for provided")) << e.reason();
  }
  // Text bodies go unchanged; form parameters are URL-encoded.
  rest.request("PUT", server.url() + "/t", {}, {{"Content-Type", "text/plain"}}, std::string("raw text"));
  EXPECT_EQ(server.last().body, "raw text");
  rest.request("POST", server.url() + "/f", {}, {{"Content-Type", "application/x-www-form-urlencoded"}}, {},
               {{"a", "1 2"}, {"b", "&"}});
  EXPECT_EQ(server.last().body, "a=1+2&b=%26");
}

TEST(RestFrame, ModelsSerialiseByKeyMapAndDecodeStrictly) {
  using namespace vela::ingestra_client;
  Record record("stream", "pk", 3, {Header("host", "h")});
  EXPECT_EQ(ApiClient::sanitize_for_serialization(record).dump(),
            R"({"streamName":"stream","partitionKey":"pk","payloadSize":3,"headers":[{"name":"host","value":"h"}]})");
  EXPECT_EQ(record.to_dict().dump(),
            R"({"stream_name":"stream","partition_key":"pk","payload_size":3,"headers":[{"name":"host","value":"h"}],"payload":null})");
  EXPECT_EQ(ApiClient::sanitize_for_serialization(TestPutRecordRequest{}).dump(), "{}");
  EXPECT_EQ(record.swagger_types()[3], (std::pair<std::string, std::string>{"headers", "list[Header]"}));
  EXPECT_EQ(record.attribute_map()[2], (std::pair<std::string, std::string>{"payload_size", "payloadSize"}));
  EXPECT_EQ(Record(record), record);
  Record other = record;
  other.set_payload("AA==");
  EXPECT_NE(other, record);

  struct Refusal { std::function<void()> act; std::string message; };
  const Refusal refusals[] = {
      {[&] { other.set_stream_name(std::nullopt); }, "Invalid value for `stream_name`, must not be null"},
      {[&] { other.set_payload(std::string(1048577, 'A')); },
       "Invalid value for `payload`, length must be less than or equal to `1048576`"},
      {[] { PutRecordResponse::from_json(Json::parse(R"({"record":{"status":"SENT"}})"),
                                         {&vela::rest::ingestion_policy()}); },
       "Invalid value for `record_id`, must not be null"},
  };
  for (const auto& r : refusals) {
    try {
      r.act();
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const vela::rest::ValidationError& e) {
      EXPECT_EQ(e.what(), r.message);
    }
  }
  other.set_payload(std::string(1048576, 'A'));  // the limit itself is fine

  // Unknown keys are ignored; an empty type map yields the JSON value itself.
  auto reply = PutRecordResponse::from_json(
      Json::parse(R"({"record":{"recordId":"r1","status":"PENDING","uploadUrl":"https://u","extra":1}})"),
      {&vela::rest::ingestion_policy()});
  EXPECT_EQ(reply.record()->status(), "PENDING");
  EXPECT_EQ(reply.record()->upload_url(), "https://u");
}

TEST(RestFrame, DatesThatDoNotParseFailWithEachPackagesWording) {
  struct Case { const vela::rest::PackagePolicy* policy; std::string date_message; std::string datetime_message; };
  const Case cases[] = {
      {&vela::rest::ingestion_policy(), "Failed to parse `2024-02-30` as date object",
       "Failed to parse `yesterday` as datetime object"},
      {&vela::rest::cluster_manager_policy(), "Failed to parse `2024-02-30` into a date object",
       "Failed to parse `yesterday` into a datetime object"},
  };
  for (const auto& c : cases) {
    vela::rest::DecodeContext ctx{c.policy};
    try {
      vela::rest::Codec<vela::rest::Date>::from_json("2024-02-30", ctx, "date");
      ADD_FAILURE();
    } catch (const ApiException& e) {
      EXPECT_EQ(e.status(), 0);
      EXPECT_EQ(e.reason(), c.date_message);
    }
    try {
      vela::rest::Codec<vela::rest::DateTime>::from_json("yesterday", ctx, "datetime");
      ADD_FAILURE();
    } catch (const ApiException& e) {
      EXPECT_EQ(e.reason(), c.datetime_message);
    }
  }
  auto dt = vela::rest::DateTime::parse("2024-02-29T10:20:30.5+02:00");
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->isoformat(), "2024-02-29T10:20:30.500000+02:00");
  EXPECT_EQ(vela::rest::DateTime::parse("2024-03-01T00:00:00Z")->isoformat(), "2024-03-01T00:00:00+00:00");
  // Plain conversions by type text.
  vela::rest::DecodeContext ctx{&vela::rest::ingestion_policy()};
  EXPECT_EQ(vela::rest::Codec<std::int64_t>::from_json("42", ctx, "int"), 42);
  // Text attributes: the cluster manager's models turn numbers into text; the ingestion models
  // take only text, and nothing turns a structure into text.
  vela::rest::DecodeContext lenient{&vela::rest::cluster_manager_policy()};
  EXPECT_EQ(vela::rest::Codec<std::string>::from_json(5, lenient, "str"), "5");
  EXPECT_THROW(vela::rest::Codec<std::string>::from_json(5, ctx, "str"), vela::rest::ApiException);
  EXPECT_THROW(vela::rest::Codec<std::string>::from_json(Json::array({1}), lenient, "str"), vela::rest::ApiException);
  EXPECT_EQ((vela::rest::Codec<std::map<std::string, std::int64_t>>::from_json(Json::parse(R"({"a":"1","b":2.9})"),
                                                                             ctx, "dict(str, int)")),
            (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
}

TEST(RestFrame, TlsFailureIsApiExceptionOfStatusZero) {
  ingestra_test::TestPki service_pki;
  ingestra_test::TestPki other_pki;  // a CA that did not sign the server's certificate
  ingestra_test::IngestionDouble service(service_pki);
  auto config = std::make_shared<Configuration>(vela::rest::ingestion_policy());
  config->host = service.url();
  config->ssl_ca_cert = other_pki.ca_cert.string();
  ApiClient client(config);
  ApiCall call;
  call.resource_path = "/ingestra/testPutRecord";
  call.method = "POST";
  try {
    client.call_api_without_data(call);
    FAIL() << "untrusted certificate accepted";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_TRUE(e.reason().starts_with("TlsError\n")) << e.reason();
  }
  // Trusting the right CA, the same call reaches the service (which refuses the unsigned call).
  config->ssl_ca_cert = service_pki.ca_cert.string();
  ApiClient trusting(config);
  try {
    trusting.call_api_without_data(call);
    FAIL() << "unsigned call accepted";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 401);
  }
}

TEST(RestFrame, ProxyWithBasicCredentials) {
  EchoServer server;
  testkit::Tinyproxy proxy({{"puser", "pass.word-1"}});
  struct Case { std::optional<std::string> user, password; bool accepted; };
  const Case cases[] = {
      {"puser", "pass.word-1", true},
      {"puser", "wrong", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto config = std::make_shared<Configuration>(vela::rest::ingestion_policy());
    config->host = server.url();
    config->proxy = proxy.url();
    config->proxy_username = c.user;
    config->proxy_password = c.password;
    ApiClient client(config);
    ApiCall call;
    call.resource_path = "/via-proxy";
    call.method = "GET";
    try {
      auto r = client.call_api_without_data(call);
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(r.status, 200);
    } catch (const ApiException& e) {
      // The proxy's refusal (tinyproxy answers plain requests with 401, others 407).
      EXPECT_FALSE(c.accepted);
      EXPECT_TRUE(e.status() == 401 || e.status() == 407) << e.what();
      if (c.password) {
        EXPECT_EQ(std::string(e.what()).find(*c.password), std::string::npos);
      }
    }
  }
  EXPECT_NE(proxy.log().find("/via-proxy"), std::string::npos) << proxy.log();
}

}  // namespace
