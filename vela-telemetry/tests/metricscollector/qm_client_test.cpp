// The cluster manager client against an HTTPS double that rebuilds each request from what it
// received: paths, query order, credentials, time limits, TLS and proxy choices.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "qm_client/api.hpp"
#include "qm_double.hpp"
#include "testkit/env.hpp"
#include "testkit/loopback_http.hpp"

namespace {

using qmtest::Fault;
using qmtest::QmDouble;
using Pairs = std::vector<std::pair<std::string, std::string>>;
namespace qc = vela::qm_client;

// Writes the process-wide client configuration, so each test that calls it changes what later
// clients send. It turns TLS verification off and clears any CA file, which undoes the settings
// made in the verification test.
void use_credentials(const std::string& user, const std::string& password) {
  auto& c = qc::configuration();
  c.username = user;
  c.password = password;
  c.verify_ssl = false;
  c.ssl_ca_cert.reset();
}

// Builds a fixed date and time with only the microsecond varying. The cases below expect 123 to be
// sent as ".000123", 500000 as ".500000", and 0 to drop the fraction entirely.
vela::rest::DateTime date_time(int microsecond) {
  vela::rest::DateTime dt;
  dt.date = {2021, 3, 4};
  dt.hour = 5;
  dt.minute = 6;
  dt.second = 7;
  dt.microsecond = microsecond;
  return dt;
}

// Clears the proxy variables so requests go straight to the double. It also sets the same
// credentials the double was built to expect, so every request here counts as authorized unless a
// fault says otherwise.
class QmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::clear_proxy_environment(env_);
    use_credentials("admin", "s3cret:pw");
  }
  testkit::ScopedEnv env_;
  QmDouble qm_{"admin", "s3cret:pw"};
};

// Pairs a call with the client version it runs on and what the double should record. The path is
// the raw encoded target before '?', and the query is the decoded name/value pairs, in order,
// duplicates kept.
struct CallCase {
  std::string name;
  std::string version;
  std::function<void(const std::shared_ptr<vela::rest::ApiClient>&)> call;
  std::string path;
  Pairs query;
};

// Each case must add exactly one recorded request, checked for method, path, query order,
// credentials, the JSON Accept header and a User-Agent containing the expected token.
TEST_F(QmClientTest, FourOperationsAsTheManagerReceivesThem) {
  const std::vector<CallCase> cases = {
      {"clusters, view only", "v40",
       [](auto client) { qc::ClustersResourceApi(client).read_clusters({.view = "SUMMARY"}, {.request_timeout = 20.0}); },
       "/api/v40/clusters", {{"view", "SUMMARY"}}},
      {"clusters, both in order", "v40",
       [](auto client) { qc::ClustersResourceApi(client).read_clusters({.cluster_type = "BASE_CLUSTER", .view = "FULL"}); },
       "/api/v40/clusters", {{"clusterType", "BASE_CLUSTER"}, {"view", "FULL"}}},
      {"services, name fully encoded", "v40",
       [](auto client) { qc::ServicesResourceApi(client).read_services(std::string("a/b c"), std::string("FULL")); },
       "/api/v40/clusters/a%2Fb%20c/services", {{"view", "FULL"}}},
      {"metrics on the v5 client, one parameter per metric", "v5",
       [](auto client) {
         // Path segments must be fully encoded, so "s/1?x" becomes "s%2F1%3Fx" and neither
         // character splits the path. Each metric must become its own "metrics" pair.
         qc::ServicesResourceApi(client).get_metrics(
             std::string("c 1"), std::string("s/1?x"),
             {._from = date_time(123), .metrics = std::vector<std::string>{"m1", "m 2"}, .to = date_time(0),
              .view = "FULL"});
       },
       "/api/v5/clusters/c%201/services/s%2F1%3Fx/metrics",
       {{"from", "2021-03-04T05:06:07.000123"}, {"metrics", "m1"}, {"metrics", "m 2"}, {"to", "2021-03-04T05:06:07"},
        {"view", "FULL"}}},
      {"metrics without options", "v5",
       [](auto client) { qc::ServicesResourceApi(client).get_metrics(std::string("c"), std::string("s")); },
       "/api/v5/clusters/c/services/s/metrics", {}},
      {"time series in the listed order", "v40",
       [](auto client) {
         // The query text, with spaces, '=' and quotes, has to survive encoding by the client and
         // decoding by the double unchanged.
         qc::TimeSeriesResourceApi(client).query_time_series(
             {._from = date_time(500000), .query = "select m1, m2 where serviceName=s1 and category = \"SERVICE\"",
              .to = date_time(0)});
       },
       "/api/v40/timeseries",
       {{"from", "2021-03-04T05:06:07.500000"},
        {"query", "select m1, m2 where serviceName=s1 and category = \"SERVICE\""},
        {"to", "2021-03-04T05:06:07"}}},
  };
  // Counting before the call lets the size check see only this case's request, whatever earlier
  // cases recorded.
  for (const auto& c : cases) {
    const auto before = qm_.requests().size();
    c.call(qc::make_api_client(qm_.base_url("127.0.0.1", c.version)));
    auto all = qm_.requests();
    ASSERT_EQ(all.size(), before + 1) << c.name;
    const auto& r = all.back();
    EXPECT_EQ(r.method, "GET") << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.query, c.query) << c.name;
    EXPECT_TRUE(r.authorized) << c.name;
    auto accept = r.headers.find("Accept");
    ASSERT_NE(accept, r.headers.end()) << c.name;
    EXPECT_EQ(accept->second, "application/json") << c.name;
    auto agent = r.headers.find("User-Agent");
    ASSERT_NE(agent, r.headers.end());
    EXPECT_NE(agent->second.find("40.0.3"), std::string::npos);
  }
}

// With an empty user and password the double expects the encoding of just ":". The request must
// still carry a Basic header that matches it exactly.
TEST(QmClientCredentials, EmptyCredentialsStillSendBasicAuthorization) {
  testkit::ScopedEnv env;
  testkit::clear_proxy_environment(env);
  QmDouble qm("", "");
  use_credentials("", "");
  qc::ClustersResourceApi(qc::make_api_client(qm.base_url())).read_clusters();
  auto r = qm.requests().back();
  EXPECT_TRUE(r.authorized);
  EXPECT_EQ(r.headers.find("Authorization")->second, "Basic Og==");
}

// An unknown key in an answer must not stop decoding. A 401 must surface as ApiException with that
// status and a message starting "(401)".
TEST_F(QmClientTest, AnswersDecodeLenientlyAndFailuresCarryTheStatus) {
  qm_.set_services(qmtest::Json::parse(R"([{"name": "hdfs", "type": "HDFS", "unknownKey": {"x": [1]},
      "healthChecks": [{"name": "HDFS_HEALTH", "summary": "CONCERNING", "explanation": "e", "suppressed": false}]}])"));
  qc::ServicesResourceApi api(qc::make_api_client(qm_.base_url()));
  auto list = api.read_services(std::string("c"), std::string("FULL"));
  ASSERT_TRUE(list.items());
  ASSERT_EQ(list.items()->size(), 1u);
  EXPECT_EQ(list.items()->at(0).health_checks()->at(0).summary(), "CONCERNING");

  qm_.fail("/clusters/c/services", Fault::unauthorized);
  try {
    api.read_services(std::string("c"));
    FAIL() << "a 401 answer must fail";
  } catch (const vela::rest::ApiException& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(std::string(e.what()).rfind("(401)", 0), 0u) << e.what();
  }
  try {
    // A missing cluster name must be refused with TypeError and this exact message.
    api.read_services(std::nullopt);
    FAIL();
  } catch (const vela::rest::TypeError& e) {
    EXPECT_STREQ(e.what(), "Missing the required parameter `cluster_name` when calling `read_services`");
  }
}

// The never_answer fault blocks the double's handler until the double is destroyed. Both the
// single-number limit and the pair of limits must end the call with an exception well inside five
// seconds.
TEST_F(QmClientTest, BothTimeoutFormsEndARequestThatIsNeverAnswered) {
  qc::ClustersResourceApi api(qc::make_api_client(qm_.base_url()));
  for (vela::rest::RequestTimeout limit : {vela::rest::RequestTimeout(1.0),
                                           vela::rest::RequestTimeout(vela::rest::TimeLimitPair{1.0, 1.0})}) {
    qm_.fail("/clusters", Fault::never_answer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(api.read_clusters({}, {.request_timeout = limit}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// The proxy counts anything it receives and answers 502. The expectation is that none of the four
// variable spellings reroutes the request, and the manager still gets the credentials.
TEST_F(QmClientTest, AnEnvironmentProxyNeverSeesTheManagersCredentials) {
  testkit::LoopbackHttpServer proxy;
  int proxied = 0;
  proxy.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.start();
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env_.set(name, proxy.url());
  env_.unset("no_proxy").unset("NO_PROXY");
  // A host name other than an address, so no loopback exception of the proxy rules applies.
  qc::ClustersResourceApi(qc::make_api_client(qm_.base_url("localhost"))).read_clusters();
  EXPECT_EQ(proxied, 0);
  EXPECT_TRUE(qm_.requests().back().authorized);
}

// With verification on and no CA file, the self-signed certificate is refused, reported as status
// 0. Pointing ssl_ca_cert at the double's certificate lets it through. use_credentials then turns
// verification back off.
TEST_F(QmClientTest, VerificationIsOffByDefaultAndACaFileTurnsItOn) {
  // Verification on against the system set: the self-signed certificate is refused (status 0).
  qc::configuration().verify_ssl = true;
  try {
    qc::ClustersResourceApi(qc::make_api_client(qm_.base_url())).read_clusters();
    FAIL() << "an unknown certificate must be refused";
  } catch (const vela::rest::ApiException& e) {
    EXPECT_EQ(e.status(), 0);
  }
  qc::configuration().ssl_ca_cert = qm_.certificate().string();
  EXPECT_NO_THROW(qc::ClustersResourceApi(qc::make_api_client(qm_.base_url())).read_clusters());
  use_credentials("admin", "s3cret:pw");
  EXPECT_NO_THROW(qc::ClustersResourceApi(qc::make_api_client(qm_.base_url())).read_clusters());
}

}  // namespace
