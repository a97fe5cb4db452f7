// The daemon's passes in-process against the HTTPS double: scripted manager faults end only
// their pass, a pass that finds nothing leaves the report alone, point times read as UTC.
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "metricscollector/qm_metrics_collector.hpp"
#include "qm_double.hpp"
#include "testkit/env.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/stop_signal.hpp"

namespace {

namespace mc = vela::metricscollector;
namespace fs = std::filesystem;
using qmtest::Fault;
using qmtest::Json;
using qmtest::QmDouble;

// Each test gets a fresh double that expects user u and password p, a temporary folder for the
// reports, and a scripted manager listing cluster c1 of type BASE, service s1 with one BAD health
// check, and metric m1 with a value. The time series answer is read from the fixture's
// time_series_ member on every request, so a test changes later answers just by assigning that
// member.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings are cleared through env_ before any client is built in rig().
    testkit::clear_proxy_environment(env_);
    // A stop request left over from an earlier test would cut short the pauses of retry() here, so
    // the flag is reset first.
    vela::utils::reset_stop();
    qm_.set_clusters(Json::parse(R"([{"name": "c1", "clusterType": "BASE"}])"));
    qm_.set_services(Json::parse(R"([{"name": "s1", "type": "T1", "healthChecks": [{"name": "h", "summary": "BAD"}]}])"));
    qm_.set_metric_lists({{"s1", Json::parse(R"([{"name": "m1", "data": [{"value": 1}]}])")}});
    // The query text is ignored. Every /timeseries request gets whatever time_series_ holds at
    // that moment.
    qm_.set_time_series([this](const std::string&) { return time_series_; });
  }

  // All four periods are 1, and only service s1 with metric m1 is asked for. The manager's port in
  // this configuration plays no part, because rig() builds the clients from the double's own URL.
  std::shared_ptr<mc::MetricsCollectorConfig> config() {
    auto c = std::make_shared<mc::MetricsCollectorConfig>(mc::parse_config(Json::parse(R"({
      "quorvanManager": {"user": "u", "password": "p", "clusterType": "BASE", "protocol": "https", "port": 1, "apiVersion": "v40"},
      "config": {"availableClusterUpdatePeriod": 1, "availableServicesUpdatePeriod": 1,
                 "availableMetricsUpdatePeriod": 1, "metricsCollectPeriod": 1},
      "globalFields": {"clusterName": "c1"},
      "services": [{"name": "s1", "metrics": ["m1"]}]})")));
    // Both report paths point into the test folder, so the tests can read health.json and
    // metrics.json back and compare them byte for byte.
    c->healthchecks_file_location = dir_ / "health.json";
    c->metrics_file_location = dir_ / "metrics.json";
    return c;
  }

  // Short values keep a scripted failure from holding a pass for long. rig() passes only
  // call_limits on to the retrievers.
  mc::Tuning tuning() const {
    mc::Tuning t;
    t.retry_delay = mc::Seconds(0.05);
    t.call_limits.others = vela::rest::TimeLimitPair{2.0, 1.0};
    return t;
  }

  // A collector whose clients point at the double.
  struct Rig {
    std::shared_ptr<mc::MetricsCollectorConfig> config;
    // One holder is shared by all four retrievers, so a pass sees what earlier passes stored in
    // it.
    mc::SharedDataHolder holder;
    // Two clients: api uses the v40 path and metrics_api uses v5, both on the same double.
    mc::ApiClients clients;
    std::unique_ptr<mc::ClusterRetriever> cluster;
    std::unique_ptr<mc::ServicesRetriever> services;
    std::unique_ptr<mc::AvailableMetricsRetriever> available;
    std::unique_ptr<mc::MetricsRetriever> metrics;
  };
  // The global client configuration takes credentials that match the double. Certificate checks
  // are turned off because the double makes a self-signed certificate when it starts.
  std::unique_ptr<Rig> rig() {
    auto& c = vela::qm_client::configuration();
    c.username = "u";
    c.password = "p";
    c.verify_ssl = false;
    auto config_ = this->config();
    auto r = std::unique_ptr<Rig>(new Rig{config_, mc::SharedDataHolder(config_), {}, {}, {}, {}, {}});
    r->clients.api = vela::qm_client::make_api_client(qm_.base_url());
    r->clients.metrics_api = vela::qm_client::make_api_client(qm_.base_url("127.0.0.1", "v5"));
    const auto limits = tuning().call_limits;
    r->cluster = std::make_unique<mc::ClusterRetriever>(r->holder, r->clients, limits);
    r->services = std::make_unique<mc::ServicesRetriever>(r->holder, r->clients, limits);
    r->available = std::make_unique<mc::AvailableMetricsRetriever>(r->holder, r->clients, limits);
    r->metrics = std::make_unique<mc::MetricsRetriever>(r->holder, r->clients, limits);
    return r;
  }

  testkit::ScopedEnv env_;
  testkit::TempDir dir_{"passes"};
  QmDouble qm_{"u", "p"};
  Json time_series_ = Json::parse(R"({"items": [{"timeSeries": [
      {"metadata": {"metricName": "m1"}, "data": [{"timestamp": "2021-03-04T05:06:07.000Z", "value": 2.5}]}]}]})");
};

// A first full round gives both reports a baseline. The answers then change (GOOD, value 7.0), so
// any pass that reached a report would change it. Each fault is scripted for exactly one request
// (the count defaults to 1). The pass hit by it must throw and leave the available-metrics map and
// both files as they were. The two passes afterwards must succeed with the new answers, which
// shows that no fault was left over and nothing got stuck.
TEST_F(PassTest, EachManagerFaultEndsOnlyItsPass) {
  const std::vector<std::pair<std::string, Fault>> faults = {
      {"401", Fault::unauthorized}, {"500", Fault::server_error}, {"garbage", Fault::garbage},
      {"truncated", Fault::truncated_json}, {"mistyped", Fault::mistyped_json}, {"cut", Fault::cut_mid_body},
      {"never answered", Fault::never_answer},
  };
  auto r = rig();
  // The four passes run once in this order to fill the holder and both reports.
  r->cluster->retrieve_data();
  r->services->retrieve_data();
  r->available->retrieve_data();
  r->metrics->retrieve_data();
  const std::string health_before = testkit::read_file(dir_ / "health.json");
  const std::string metrics_before = testkit::read_file(dir_ / "metrics.json");
  // The metrics report must already carry the 2.5 from the fixture's time series.
  ASSERT_NE(metrics_before.find("\"value\": 2.5"), std::string::npos);
  qm_.set_services(Json::parse(R"([{"name": "s1", "type": "T1", "healthChecks": [{"name": "h", "summary": "GOOD"}]}])"));
  time_series_["items"][0]["timeSeries"][0]["data"][0]["value"] = 7.0;
  // Every fault is used three times, once for each kind of call: services, time series and metric
  // lists.
  for (const auto& [name, fault] : faults) {
    qm_.fail("/clusters/c1/services", fault);
    EXPECT_THROW(r->services->retrieve_data(), std::exception) << name;
    qm_.fail("/timeseries", fault);
    EXPECT_THROW(r->metrics->retrieve_data(), std::exception) << name;
    qm_.fail("/clusters/c1/services/s1/metrics", fault);
    const auto available_before = r->holder.available_metrics();
    EXPECT_THROW(r->available->retrieve_data(), std::exception) << name;
    EXPECT_EQ(r->holder.available_metrics(), available_before) << name << ": the old map stays";
    EXPECT_EQ(testkit::read_file(dir_ / "health.json"), health_before) << name;
    EXPECT_EQ(testkit::read_file(dir_ / "metrics.json"), metrics_before) << name;
  }
  // The next passes run as usual.
  r->services->retrieve_data();
  r->metrics->retrieve_data();
  EXPECT_NE(testkit::read_file(dir_ / "health.json").find("GOOD"), std::string::npos);
  EXPECT_NE(testkit::read_file(dir_ / "metrics.json").find("\"value\": 7.0"), std::string::npos)
      << testkit::read_file(dir_ / "metrics.json");
}

// An empty items list counts as a pass that finds nothing, and the report from the first round
// must stay byte for byte. Then each bad point time must make the pass throw invalid_argument
// without touching the report. Together with the PointTime test, these cases show what is
// accepted: a T separator, a trailing Z, and one to six fraction digits. No fraction, a space,
// seven digits, a numeric offset or free text are all refused.
TEST_F(PassTest, APassThatFindsNothingLeavesTheReportAloneAndABadPointTimeEndsThePass) {
  auto r = rig();
  r->cluster->retrieve_data();
  r->services->retrieve_data();
  r->available->retrieve_data();
  r->metrics->retrieve_data();
  const std::string before = testkit::read_file(dir_ / "metrics.json");
  time_series_ = Json::parse(R"({"items": []})");
  r->metrics->retrieve_data();
  EXPECT_EQ(testkit::read_file(dir_ / "metrics.json"), before);
  for (const char* bad : {"2021-03-04T05:06:07Z", "2021-03-04 05:06:07.1Z", "2021-03-04T05:06:07.1234567Z",
                          "2021-03-04T05:06:07.5+01:00", "yesterday"}) {
    // With nlohmann brace initialisation, the doubled braces build arrays of objects. This gives
    // the same shape as the fixture's time series, with only the timestamp replaced.
    time_series_ = Json{{"items", {{{"timeSeries", {{{"metadata", {{"metricName", "m1"}}},
                                                      {"data", {{{"timestamp", bad}, {"value", 1}}}}}}}}}}};
    EXPECT_THROW(r->metrics->retrieve_data(), std::invalid_argument) << bad;
    EXPECT_EQ(testkit::read_file(dir_ / "metrics.json"), before) << bad;
  }
}

TEST(PointTime, ReadAsUtcWhateverTzSays) {
  testkit::ScopedEnv env;
  env.set("TZ", "America/St_Johns");
  // tzset makes the C library read the changed TZ now. The same pair is undone at the end so later
  // tests see the usual zone.
  tzset();
  const std::vector<std::pair<std::string, long long>> cases = {
      {"2021-03-04T05:06:07.000Z", 1614834367}, {"2021-03-04T05:06:07.9Z", 1614834367},
      {"1970-01-01T00:00:00.123456Z", 0}, {"2024-02-29T23:59:59.5Z", 1709251199},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(mc::point_time_seconds(text), seconds) << text;
  env.unset("TZ");
  tzset();
}

// The metric names are joined with ", ". The service name goes in bare, while the category keeps
// its double quotes.
TEST(MetricsQuery, NamesJoinedAndTheServiceUnquoted) {
  EXPECT_EQ(mc::metrics_query({"m1", "m2"}, "s1"), "select m1, m2 where serviceName=s1 and category = \"SERVICE\"");
}

// At first only a cluster of type OTHER is listed, so the cluster pass keeps failing. After three
// /clusters requests the helper thread lists two BASE clusters. retry() must then succeed, with at
// least four requests in all. The holder must keep "b", the last cluster of the type. No services
// request may be made, because only the cluster pass runs here.
TEST_F(PassTest, StartRetriesUntilAClusterOfTheTypeIsListedAndTheLastOneWins) {
  qm_.set_clusters(Json::parse(R"([{"name": "x", "clusterType": "OTHER"}])"));
  std::thread lister([this] {
    // This waits up to the default 20 seconds. The result is not checked, because the later count
    // assertion covers it.
    qm_.wait_for_requests("/clusters", 3);
    qm_.set_clusters(Json::parse(R"([{"name": "a", "clusterType": "BASE"}, {"name": "b", "clusterType": "BASE"}])"));
  });
  auto r = rig();
  // With no logger, nothing is logged. retry() returns true once a call completes without
  // throwing.
  const bool found = mc::retry([&] { r->cluster->retrieve_data(); }, mc::Seconds(0.05), "Gather cluster details", nullptr);
  lister.join();
  EXPECT_TRUE(found);
  EXPECT_GE(qm_.requests_to("/clusters").size(), 4u);
  EXPECT_EQ(r->holder.cluster()->name(), "b");
  EXPECT_TRUE(qm_.requests_to("/services").empty());
}


}  // namespace
