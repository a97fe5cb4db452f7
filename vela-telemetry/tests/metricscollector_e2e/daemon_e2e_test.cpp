// `vela-telemetry metricscollector start` as a real process: in its own UTS namespace (its host
// name) and mount namespace (an /etc/hosts pointing that name at 127.0.0.1), polling the HTTPS
// double with one-second periods. Logs, rotation, reports and requests are read back; SIGTERM
// and SIGINT end it with 143; a full disk keeps the old report whole.
#include <signal.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "qm_double.hpp"
#include "testkit/background_process.hpp"
#include "testkit/env.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qmtest::Json;
using qmtest::QmDouble;

// The double accepts only "admin" with this password. config() writes it inside double quotes, so
// the colon stays part of the YAML value. The first test checks that neither this text nor its
// encoded Basic credentials appear in the log, stdout or stderr.
constexpr const char* kPassword = "pa55:w0rd-secret";

Json services_answer() {
  return Json::parse(R"([
    {"name": "hdfs", "type": "HDFS", "healthChecks": [
      {"name": "HDFS_CANARY", "summary": "GOOD", "explanation": ""},
      {"name": "HDFS_DISKS", "summary": "CONCERNING", "explanation": "caf\u00e9 disk"}]},
    {"name": "yarn", "type": "YARN", "healthChecks": []}])");
}

// Builds a series of `points` data points. The first points-1 share one fixed timestamp and carry
// values 0, 1, …. The last carries last_time, last_value and type SAMPLE. With points = 0 the loop
// runs no times and the last point is skipped, so data is an empty array.
Json series(const std::string& metric, const std::string& last_time, double last_value, int points = 3) {
  Json data = Json::array();
  for (int i = 0; i < points - 1; ++i) data.push_back({{"timestamp", "2021-03-04T04:00:00.5Z"}, {"value", i}});
  if (points > 0) data.push_back({{"timestamp", last_time}, {"value", last_value}, {"type", "SAMPLE"}});
  return {{"metadata", {{"metricName", metric}, {"entityName", "hdfs"}}}, {"data", data}};
}

// Each test gets its own temp directory and HTTPS manager double. start() runs the daemon against
// both, inside fresh UTS and mount namespaces.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // start() needs both namespace kinds: UTS to give the daemon its own host name, mount to bind
    // the test's hosts file over /etc/hosts.
    if (!testkit::mount_namespaces_available() || !testkit::uts_namespaces_available())
      GTEST_SKIP() << "namespaces are not available to this user";
    // The config asks for BASE_CLUSTER, and two clusters match. The requests are expected to go to
    // "c/1 base", the later one. The compute cluster must be passed over.
    qm_.set_clusters(Json::parse(R"([{"name": "other", "clusterType": "COMPUTE_CLUSTER"},
                                     {"name": "first base", "clusterType": "BASE_CLUSTER"},
                                     {"name": "c/1 base", "clusterType": "BASE_CLUSTER"}])"));
    qm_.set_services(services_answer());
    // The config lists [m2, m1, m3] for hdfs, but m3's entry has empty data. The time series query
    // is expected to be "select m2, m1": m3 is dropped and the configured order is kept. yarn's
    // empty list must not break anything.
    qm_.set_metric_lists({{"hdfs", Json::parse(R"([{"name": "m1", "data": [{"value": 1}]},
                                                  {"name": "m2", "data": [{"value": 1}]},
                                                  {"name": "m3", "data": []}])")},
                          {"yarn", Json::array()}});
    // The answer ignores the query. m1 ends on value 4.5, and m2 has no points at all, so the
    // report entry for m2 must carry neither timestamp nor value.
    qm_.set_time_series([](const std::string&) {
      return Json{{"items", {{{"timeSeries", {series("m1", "2021-03-04T05:06:07.000Z", 4.5), series("m2", "", 0, 0)}}}}}};
    });
    // config() and start() point the daemon's main log, reports and event logs into these three
    // folders.
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "reports");
    fs::create_directories(dir_ / "events");
    // This file is bind-mounted over /etc/hosts. Both the dotted and the short host name then
    // resolve to loopback, where the double listens.
    dir_.write("hosts", "127.0.0.1 localhost\n127.0.0.1 qm-node.cluster.test qm-node\n");
  }

  // Every period is 1 second, so each retriever repeats within the test's waits. The "absent"
  // service is not in the manager's answer and must cause no request. The health event log rotates
  // at 2000 bytes and keeps two backups. `extra` is appended last, so it adds top-level sections.
  std::string config(const std::string& extra = "") const {
    return "quorvanManager:\n"
           "  user: admin\n"
           "  password: \"" + std::string(kPassword) + "\"\n"
           "  clusterType: BASE_CLUSTER\n"
           "  protocol: https\n"
           "  port: " + std::to_string(qm_.port()) + "\n"
           "  apiVersion: v40\n"
           "config:\n"
           "  availableClusterUpdatePeriod: 1\n"
           "  availableServicesUpdatePeriod: 1\n"
           "  availableMetricsUpdatePeriod: 1\n"
           "  metricsCollectPeriod: 1\n"
           "  systemMetricsCollectPeriod: 1\n"
           "globalFields:\n"
           "  clusterCrn: \"crn:c1\"\n"
           "  clusterName: c1\n"
           "  clusterType: melanto\n"
           "  platform: AWS\n"
           "services:\n"
           "  - name: hdfs\n"
           "    metrics: [m2, m1, m3]\n"
           "  - name: absent\n"
           "    metrics: [m1]\n"
           "jsonHealthChecksLogger:\n"
           "  name: healthchecks\n"
           "  path: " + (dir_ / "events" / "health.log").string() + "\n"
           "  max_bytes: 2000\n"
           "  backup_count: 2\n"
           "statusReportFiles:\n"
           "  healthchecksFileLocation: " + (dir_ / "reports" / "healthchecks.json").string() + "\n"
           "  metricsFileLocation: " + (dir_ / "reports" / "metrics.json").string() + "\n" + extra;
  }

  // Writes a fresh metrics.yaml on each call. It clears proxy variables so requests go straight to
  // the double, and sends the daemon's log to dir_/logs. The caller's mount plan, if any, is
  // extended with the /etc/hosts bind.
  std::unique_ptr<testkit::BackgroundProcess> start(const std::string& hostname,
                                                    std::optional<testkit::MountPlan> plan = std::nullopt,
                                                    const std::string& extra = "") {
    const auto config_path = dir_.write("metrics.yaml", config(extra));
    testkit::BackgroundOptions options;
    testkit::clear_proxy_environment(options.run);
    options.run.env["VELA_TELEMETRY_LOGGER_DIR"] = (dir_ / "logs").string();
    options.run.env["TZ"] = "Pacific/Kiritimati";  // UTC+14: point times must still read as UTC
    options.hostname = hostname;
    // A copy is taken, so the hosts bind is added without touching the caller's plan.
    testkit::MountPlan mounts = plan.value_or(testkit::MountPlan{});
    mounts.binds.emplace_back(dir_ / "hosts", "/etc/hosts");
    options.mounts = mounts;
    return std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{testkit::bin("vela-telemetry").string(), "metricscollector", "start", "--config",
                                 config_path.string()},
        options);
  }

  // This is declared before qm_, so it is built first. config() reads both.
  testkit::TempDir dir_{"metrics-daemon"};
  // The double is built with the user and password that config() writes, which is why every
  // request is expected to be authorised.
  QmDouble qm_{"admin", kPassword, {"qm-node.cluster.test"}};
};

TEST_F(DaemonTest, PollsTheManagerWritesEventsAndReportsAndEndsWith143OnSigterm) {
  auto daemon = start("qm-node.cluster.test");
  // Waits for the first report before counting requests.
  ASSERT_TRUE(daemon->wait_for_file(dir_ / "reports" / "metrics.json"));
  // The three retriever threads run again after the first passes.
  ASSERT_TRUE(qm_.wait_for_requests("/timeseries", 3));
  // health.log.1 exists only after the first rotation at 2000 bytes. The longer timeout allows
  // events to pile up at one-second periods.
  ASSERT_TRUE(daemon->wait_for_file(dir_ / "events" / "health.log.1", std::chrono::seconds(30)));
  daemon->signal(SIGTERM);
  auto r = daemon->wait(std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out);
  // 143 is 128 + 15, the usual status for an end by SIGTERM. The daemon reports it itself, as the
  // SIGINT test shows.
  EXPECT_EQ(r.exit_code, 143) << r.err;

  // Both URLs on the dotted host name, on standard output.
  const std::string port = std::to_string(qm_.port());
  // The main API uses the configured apiVersion v40. The metrics API is always shown as v5.
  EXPECT_NE(r.out.find("Quorvan Manager Api URL: https://qm-node.cluster.test:" + port + "/api/v40\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Quorvan Manager Metrics Api URL: https://qm-node.cluster.test:" + port + "/api/v5\n"),
            std::string::npos);

  // Requests as the manager received them: every one authorised; the last base cluster wins.
  for (const auto& req : qm_.requests()) EXPECT_TRUE(req.authorized) << req.path;
  EXPECT_EQ(qm_.requests_to("/clusters").front().query_value("view"), "SUMMARY");
  // "c/1 base" must be percent-encoded in the path: the slash becomes %2F and the space %20.
  auto services = qm_.requests_to("/api/v40/clusters/c%2F1%20base/services");
  ASSERT_FALSE(services.empty());
  EXPECT_EQ(services.front().query_value("view"), "FULL");
  EXPECT_FALSE(qm_.requests_to("/api/v5/clusters/c%2F1%20base/services/hdfs/metrics").empty());
  auto queries = qm_.requests_to("/api/v40/timeseries");
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.front().query_value("query"), "select m2, m1 where serviceName=hdfs and category = \"SERVICE\"");
  // The "from" value carries no zone designator. Its seconds may carry exactly six fraction
  // digits.
  EXPECT_TRUE(std::regex_match(queries.front().query_value("from"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
  // The configured service the manager does not list is never asked about.
  EXPECT_TRUE(qm_.requests_to("services/absent").empty());

  // Reports: events without cluster details, the report's own details once.
  auto metrics = Json::parse(testkit::read_file(dir_ / "reports" / "metrics.json"));
  // globalFields go into clusterDetails once. clusterType "melanto" is written upper-cased.
  EXPECT_EQ(metrics["clusterDetails"], Json::parse(R"({"crn": "crn:c1", "name": "c1", "platform": "AWS", "type": "MELANTO"})"));
  // Entries follow the order of the time series answer (m1, m2), not the configured [m2, m1].
  ASSERT_EQ(metrics["metrics"].size(), 2u);
  // The timestamp is the last point's time as epoch seconds, in digits. It is read as UTC although
  // TZ is UTC+14.
  EXPECT_EQ(metrics["metrics"][0], Json::parse(R"({"name": "m1", "serviceName": "hdfs", "serviceType": "HDFS",
                                                   "timestamp": "1614834367", "value": 4.5})"));
  EXPECT_EQ(metrics["metrics"][1], Json::parse(R"({"name": "m2", "serviceName": "hdfs", "serviceType": "HDFS"})"));
  const std::string health_text = testkit::read_file(dir_ / "reports" / "healthchecks.json");
  EXPECT_NE(health_text.find("\"explanation\": \"caf\\u00e9 disk\""), std::string::npos) << health_text;
  auto health = Json::parse(health_text);
  ASSERT_EQ(health["healthChecks"].size(), 2u);
  EXPECT_FALSE(health["healthChecks"][0].contains("clusterDetails"));
  // The GOOD check had an empty explanation, so the key is left out.
  EXPECT_FALSE(health["healthChecks"][0].contains("explanation"));
  // A check's summary is written under "value".
  EXPECT_EQ(health["healthChecks"][1]["value"], "CONCERNING");

  // Event lines carry the details; the log rotated at 2000 bytes, keeping two backups.
  auto lines = testkit::lines(testkit::read_file(dir_ / "events" / "health.log"));
  ASSERT_FALSE(lines.empty());
  // Unlike report entries, each event line carries clusterDetails.
  auto first = Json::parse(lines.front());
  EXPECT_EQ(first["clusterDetails"]["name"], "c1");
  EXPECT_TRUE(fs::exists(dir_ / "events" / "health.log.1"));
  // backup_count 2 allows health.log.1 and .2 only.
  EXPECT_FALSE(fs::exists(dir_ / "events" / "health.log.3"));
  for (const auto& f : fs::directory_iterator(dir_ / "events")) EXPECT_LE(fs::file_size(f), 2000u) << f.path();

  // The password reaches no log line, masked or encoded.
  const std::string log = testkit::read_file(dir_ / "logs" / "vela-telemetry.log");
  EXPECT_NE(log.find("Load configuration: "), std::string::npos);
  // The configuration is logged with the password masked.
  EXPECT_NE(log.find("********"), std::string::npos);
  EXPECT_NE(log.find("QM Metrics collector termination called."), std::string::npos);
  // Drops the six-character scheme prefix, leaving only the encoded credentials, which must not
  // leak either.
  const std::string token = qmtest::basic_authorization("admin", kPassword).substr(6);
  for (const auto& text : {log, r.out, r.err}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
  }
}

TEST_F(DaemonTest, ADotlessHostNameTakesTheResolversNameAndSigintEndsWith143) {
  // Given a host name without a dot, the daemon must use the resolver's name for it, the dotted
  // name first on the hosts line.
  auto daemon = start("qm-node");
  ASSERT_TRUE(qm_.wait_for_requests("/timeseries", 1));
  daemon->signal(SIGINT);
  auto r = daemon->wait(std::chrono::seconds(10));
  // SIGINT ends with the same 143 as SIGTERM.
  EXPECT_EQ(r.exit_code, 143) << r.err;
  EXPECT_NE(r.out.find("Quorvan Manager Api URL: https://qm-node.cluster.test:"), std::string::npos) << r.out;
}

TEST_F(DaemonTest, SigtermWhileTheClusterIsStillSoughtEndsAtOnceWith143) {
  // With no clusters, the daemon keeps retrying the cluster search with a 30-second wait.
  qm_.set_clusters(Json::array());
  auto daemon = start("qm-node.cluster.test");
  // Both lines must be present. The second shows the daemon is inside its 30-second wait when the
  // signal arrives.
  ASSERT_TRUE(daemon->wait_for_file(dir_ / "logs" / "vela-telemetry.log", std::chrono::seconds(20), [](const std::string& log) {
    return log.find("Error occurred during Gather cluster details operation: Not found any clusters yet.") != std::string::npos &&
           log.find("Gather cluster details: waiting 30 seconds before retyring again.") != std::string::npos;
  }));
  daemon->signal(SIGTERM);
  // The 5-second limit is far below the 30-second wait, so the wait must end on the signal.
  auto r = daemon->wait(std::chrono::seconds(5));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 143);
  // No cluster was found, so services were never asked for.
  EXPECT_TRUE(qm_.requests_to("/services").empty());
}

TEST_F(DaemonTest, AFullDiskKeepsTheOldReportWholeAndLeavesNoTemporaryFile) {
  testkit::MountPlan plan;
  // A 16 KiB tmpfs over reports exists only in the daemon's mount namespace.
  plan.tmpfs = {dir_ / "reports"};
  plan.tmpfs_options = "mode=0755,size=16k";
  auto daemon = start("qm-node.cluster.test", plan);
  // The host path shows the directory under the tmpfs, so files are read through /proc/<pid>/root.
  // relative_path() drops the leading "/", because appending an absolute path would replace the
  // prefix.
  const fs::path inside = fs::path("/proc") / std::to_string(daemon->pid()) / "root" / (dir_ / "reports").relative_path();
  ASSERT_TRUE(daemon->wait_for_file(inside / "metrics.json"));
  const std::string before = testkit::read_file(inside / "metrics.json");
  // Now an answer whose report no longer fits.
  qm_.set_time_series([](const std::string&) {
    Json list = Json::array();
    for (int i = 0; i < 400; ++i) list.push_back(series("metric_with_a_long_name_" + std::to_string(i), "2021-03-04T05:06:07.5Z", i));
    return Json{{"items", {{{"timeSeries", list}}}}};
  });
  // Three more requests after the switch give several failed report writes time to happen.
  const auto seen = qm_.requests_to("/timeseries").size();
  ASSERT_TRUE(qm_.wait_for_requests("/timeseries", seen + 3));
  // The old report must be unchanged byte for byte, and still valid JSON.
  EXPECT_EQ(testkit::read_file(inside / "metrics.json"), before);
  EXPECT_TRUE(Json::accept(before));
  // Only the two report files may remain: no partial or temporary file.
  for (const auto& f : fs::directory_iterator(inside))
    EXPECT_TRUE(f.path().filename() == "metrics.json" || f.path().filename() == "healthchecks.json") << f.path();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(10)).exit_code, 143);
}

TEST_F(DaemonTest, TheSystemMetricsAgentSamplesBeforeTheManagerIsAskedAndStopsWithTheDaemon) {
  // Adds the system metrics agent as an extra top-level section, with its own event log and report
  // in the test folders.
  const std::string agent =
      "systemMetricsCollector:\n"
      "  jsonMetricsLogger: {name: system-metrics, path: " + (dir_ / "events" / "system.log").string() +
      ", max_bytes: 0, backup_count: 0}\n"
      "  statusReportFiles: {metricsFileLocation: " + (dir_ / "reports" / "system.json").string() + "}\n";
  auto daemon = start("qm-node.cluster.test", std::nullopt, agent);
  // Two lines in system.log mean at least two samples were taken.
  ASSERT_TRUE(daemon->wait_for_file(dir_ / "events" / "system.log", std::chrono::seconds(30),
                                    [](const std::string& text) { return testkit::lines(text).size() >= 2; }));
  ASSERT_TRUE(qm_.wait_for_requests("/timeseries", 1));
  daemon->signal(SIGTERM);
  const auto r = daemon->wait(std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 143) << r.err;

  // The first sample is written on the starting thread (its event line reaches the main log)
  // before the URL is logged.
  const std::string log = testkit::read_file(dir_ / "logs" / "vela-telemetry.log");
  // The first sample's event line appears in the main log from MainThread. It must come after the
  // agent's start message and before the manager URL.
  const auto first_sample = log.find(" - system-metrics - DEBUG - MainThread - {");
  const auto url = log.find("Quorvan Manager Api URL: ");
  ASSERT_NE(first_sample, std::string::npos);
  ASSERT_NE(url, std::string::npos);
  EXPECT_LT(first_sample, url);
  EXPECT_LT(log.find("Starting VELA System Metrics Collector daemon."), first_sample);

  // The log lines carry globalFields at the top, the report does not; neither carries cluster details.
  for (const auto& line : testkit::lines(testkit::read_file(dir_ / "events" / "system.log"))) {
    const Json event = Json::parse(line);
    EXPECT_EQ(event["clusterName"], "c1");
    EXPECT_EQ(event["platform"], "AWS");
    EXPECT_FALSE(event.contains("clusterDetails"));
  }
  // The report holds the sample (cpu) without the globalFields.
  const Json report = Json::parse(testkit::read_file(dir_ / "reports" / "system.json"));
  EXPECT_FALSE(report.contains("clusterName"));
  EXPECT_TRUE(report.contains("cpu"));
}

// One configuration the daemon must refuse: a label, the YAML text, and a piece the one stderr
// line must contain.
struct BadConfigCase {
  std::string name;
  std::string text;
  std::string message_part;
};

// Each bad file must end the daemon with status 1 and exactly one stderr line naming the problem,
// with no "Starting" on stdout.
TEST(DaemonConfiguration, BadFilesStopBeforeAnythingStartsWithOneLine) {
  testkit::TempDir dir;
  // A complete manager section in flow style, shared by most cases so that each case breaks one
  // thing.
  const std::string qm =
      "quorvanManager: {user: u, password: p, clusterType: BASE, protocol: https, port: 1, apiVersion: v40}\n";
  const std::string periods =
      "config: {availableClusterUpdatePeriod: 1, availableServicesUpdatePeriod: 1, availableMetricsUpdatePeriod: 1, "
      "metricsCollectPeriod: 1}\n";
  const std::string rest = "globalFields: {}\nservices: []\n";
  // The cases show the following. A missing key is named by its dotted path, and a YAML syntax
  // error is reported as such. services must be a list, and a period of 0 is refused. The cluster
  // type is reported upper-cased ("GIANT"), while the platform is reported as given ("aws") and
  // refused because of its case. An event log in a folder that does not exist is refused.
  const std::vector<BadConfigCase> cases = {
      {"missing user", "quorvanManager: {password: p, clusterType: B, protocol: https, port: 1, apiVersion: v}\n" + periods + rest,
       "quorvanManager.user"},
      {"YAML error", "quorvanManager: [unclosed\n", "YAML"},
      {"wrong kind", qm + periods + "globalFields: {}\nservices: {name: x}\n", "services"},
      {"zero period", qm + "config: {availableClusterUpdatePeriod: 0, availableServicesUpdatePeriod: 1, "
                           "availableMetricsUpdatePeriod: 1, metricsCollectPeriod: 1}\n" + rest,
       "availableClusterUpdatePeriod"},
      {"unknown cluster type", qm + periods + "globalFields: {clusterType: giant}\nservices: []\n", "GIANT"},
      {"platform case", qm + periods + "globalFields: {platform: aws}\nservices: []\n", "aws"},
      {"missing event log folder",
       qm + periods + rest + "jsonMetricsLogger: {name: m, path: " + (dir / "nowhere" / "m.log").string() +
           ", max_bytes: 0, backup_count: 0}\n",
       "nowhere"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same bad.yaml.
    const auto path = dir.write("bad.yaml", c.text);
    testkit::RunOptions options;
    options.env["VELA_TELEMETRY_LOGGER_DIR"] = dir.path().string();
    // Each run has 20 seconds before it counts as hung.
    options.timeout = std::chrono::seconds(20);
    auto r = testkit::run({testkit::bin("vela-telemetry").string(), "metricscollector", "start", "--config", path.string()},
                          options);
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(testkit::lines(r.err).size(), 1u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.find("Starting"), std::string::npos) << c.name;
  }
}

// A freeIpa section alone leads to exit 0. A file with none of the known sections leads to exit 1
// with one exact stdout line.
TEST(DaemonConfiguration, FreeIpaStartsNothingAndNoSectionIsAnError) {
  testkit::TempDir dir;
  // Each call rewrites c.yaml and sends the daemon's log into the temp folder.
  auto run = [&](const std::string& text) {
    return testkit::run({testkit::bin("vela-telemetry").string(), "metricscollector", "start", "--config",
                         dir.write("c.yaml", text).string()},
                        testkit::RunOptions{.env = {{"VELA_TELEMETRY_LOGGER_DIR", dir.path().string()}}});
  };
  auto free_ipa = run("freeIpa: {}\nsystemMetricsCollector: {}\n");
  EXPECT_EQ(free_ipa.exit_code, 0) << free_ipa.err;
  auto none = run("other: 1\n");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "Configuration should contain System Metrics / Quorvan Manager or FreeIPA section. Exiting ...\n");
}

}  // namespace
