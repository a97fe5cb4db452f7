// The standalone system metrics agent as a real process on this host: one-second periods,
// event lines and the report read back, SIGTERM and SIGINT (also while a failed sample waits to
// be retried) ending it at once with status 0, bad configurations stopping it before it starts.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/background_process.hpp"
#include "testkit/env.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::steady_clock;

// Each test gets its own folder with logs, events and reports subfolders. The configuration uses a
// one-second period and an event log with max_bytes and backup_count both 0, which the writers
// tests show never rotates. It also sets global fields whose timestamp must win over the sample's
// own timestamp in event lines.
class SystemAgent : public ::testing::Test {
 protected:
  SystemAgent() {
    // The folders are made up front because a metrics logger throws when its folder is missing,
    // and the agent would then stop before sampling.
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "events");
    fs::create_directories(dir_ / "reports");
  }

  std::string config(const fs::path& report) const {
    return "config:\n"
           "  systemMetricsCollectPeriod: 1\n"
           "globalFields:\n"
           "  clusterName: c1\n"
           "  timestamp: from-the-configuration\n"
           "  nodeCount: 3\n"
           "systemMetricsCollector:\n"
           "  jsonMetricsLogger:\n"
           "    name: system-metrics\n"
           "    path: " + (dir_ / "events" / "system.log").string() + "\n"
           "    max_bytes: 0\n"
           "    backup_count: 0\n"
           "  statusReportFiles:\n"
           "    metricsFileLocation: " + report.string() + "\n";
  }

  // The real binary runs with the metricscollector start command. VELA_TELEMETRY_LOGGER_DIR sends
  // the main log into logs/vela-telemetry.log, the file main_log() reads.
  std::unique_ptr<testkit::BackgroundProcess> start(const fs::path& report) {
    testkit::BackgroundOptions options;
    options.run.env["VELA_TELEMETRY_LOGGER_DIR"] = (dir_ / "logs").string();
    return std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{testkit::bin("vela-telemetry").string(), "metricscollector", "start", "--config",
                                 dir_.write("system.yaml", config(report)).string()},
        options);
  }

  std::string main_log() const { return testkit::read_file(dir_ / "logs" / "vela-telemetry.log"); }

  testkit::TempDir dir_{"system-agent"};
};

// This builds a predicate for wait_for_file that holds once the file has at least count lines.
std::function<bool(const std::string&)> has_lines(std::size_t count) {
  return [count](const std::string& text) { return testkit::lines(text).size() >= count; };
}

TEST_F(SystemAgent, SamplesIntoReportAndEventLinesUntilSigterm) {
  const fs::path report = dir_ / "reports" / "system.json";
  auto agent = start(report);
  // The test waits for three event lines, so at least three samples have finished before the stop
  // signal.
  ASSERT_TRUE(agent->wait_for_file(dir_ / "events" / "system.log", std::chrono::seconds(30), has_lines(3)));
  // The clock starts just before the signal. The agent must exit within three seconds with status
  // 0, even though a sample alone takes a second.
  const auto stop_sent = steady_clock::now();
  agent->signal(SIGTERM);
  const auto r = agent->wait(std::chrono::seconds(10));
  EXPECT_LT(steady_clock::now() - stop_sent, std::chrono::seconds(3));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Starting VELA System Metrics Collector daemon.\n"), std::string::npos) << r.out;
  EXPECT_NE(main_log().find("System Metrics collector termination called."), std::string::npos);

  // Each line is a sample with the global fields on top, replacing a key of the same name.
  const auto lines = testkit::lines(testkit::read_file(dir_ / "events" / "system.log"));
  ASSERT_GE(lines.size(), 3u);
  for (const auto& line : lines) {
    const Json event = Json::parse(line);
    EXPECT_EQ(event["clusterName"], "c1");
    EXPECT_EQ(event["nodeCount"], 3);
    EXPECT_EQ(event["timestamp"], "from-the-configuration");
    for (const char* key : {"cpu", "disk", "memory", "network", "velaTelemetryVersion"})
      EXPECT_TRUE(event.contains(key)) << key << " in " << line;
    // Without verbose output, the cpu section has no stats entry.
    EXPECT_FALSE(event["cpu"].contains("stats"));  // not verbose
  }

  // The report is the last sample without them.
  const std::string report_text = testkit::read_file(report);
  // The report holds the sample itself. It has no global fields, and it keeps its own timestamp
  // string instead of the configured one.
  const Json last = Json::parse(report_text);
  EXPECT_FALSE(last.contains("clusterName"));
  EXPECT_FALSE(last.contains("nodeCount"));
  EXPECT_TRUE(last["timestamp"].is_string());
  EXPECT_NE(last["timestamp"], "from-the-configuration");
  // The memory total is written as text. More than five characters rules out an empty or
  // placeholder value.
  EXPECT_GT(last["memory"]["virtualMemory"]["total"].get<std::string>().size(), 5u);
  // The report ends on its closing brace with no line break, unlike the event lines.
  EXPECT_NE(report_text.back(), '\n');

  // The main log records each event line when it is written, at the end of a sample. A sample
  // watches the processor for one second and the period is counted from its end, so lines are
  // two seconds apart, not one.
  std::vector<double> written;
  // Only the event logger's DEBUG lines are kept. Hours, minutes, seconds and milliseconds are
  // read at fixed offsets of the log time. For example, 12:00:00,123 gives 43200.123 seconds.
  for (const auto& line : testkit::lines(main_log())) {
    if (line.find(" - system-metrics - DEBUG - ") == std::string::npos) continue;
    // "2024-01-31 12:00:00,123 - ..."
    written.push_back(std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 +
                      std::stoi(line.substr(17, 2)) + std::stoi(line.substr(20, 3)) / 1000.0);
  }
  ASSERT_GE(written.size(), 3u);
  // One second of processor watching plus a one-second period gives two seconds per line. The 1.9
  // bound allows for timing slack.
  for (std::size_t i = 1; i < written.size(); ++i) EXPECT_GE(written[i] - written[i - 1], 1.9) << i;
}

TEST_F(SystemAgent, StopWhileAFailedSampleWaitsForItsRetryEndsAtOnceWith0) {
  // The report's folder does not exist: every sample fails and waits 30 s for its retry.
  auto agent = start(dir_ / "no-such-folder" / "system.json");
  // This log line means the first sample has failed and the agent is now inside its 30-second
  // pause.
  ASSERT_TRUE(agent->wait_for_file(dir_ / "logs" / "vela-telemetry.log", std::chrono::seconds(20),
                                   [](const std::string& log) {
                                     return log.find("Gather system details: waiting 30 seconds before retyring again.") !=
                                            std::string::npos;
                                   }));
  // The failure must name the write to the report, whose folder was never created.
  EXPECT_NE(main_log().find("Error occurred during Gather system details operation: Cannot write "),
            std::string::npos)
      << main_log();
  const auto stop_sent = steady_clock::now();
  // SIGINT is used here, and the other test uses SIGTERM, so both signals are covered. A stop that
  // came only after the 30-second pause would fail the three-second bound.
  agent->signal(SIGINT);
  const auto r = agent->wait(std::chrono::seconds(10));
  EXPECT_LT(steady_clock::now() - stop_sent, std::chrono::seconds(3));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The report failed first, so no event line was written.
  EXPECT_EQ(testkit::read_file(dir_ / "events" / "system.log"), "");
}

// Each bad file must make the agent exit with status 1. It must write exactly one stderr line that
// names the problem, never print the Starting banner, and never create the report. A period of 0
// is refused just like a missing one.
TEST(SystemAgentConfiguration, BadFilesStopBeforeTheFirstSampleWithOneLine) {
  testkit::TempDir dir("system-agent-config");
  const std::string section = "systemMetricsCollector:\n  statusReportFiles: {metricsFileLocation: " +
                              (dir / "report.json").string() + "}\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"no period", "config: {}\nglobalFields: {}\n" + section, "systemMetricsCollectPeriod"},
      {"zero period", "config: {systemMetricsCollectPeriod: 0}\nglobalFields: {}\n" + section,
       "systemMetricsCollectPeriod"},
      {"no global fields", "config: {systemMetricsCollectPeriod: 1}\n" + section, "globalFields"},
      {"global fields not a mapping", "config: {systemMetricsCollectPeriod: 1}\nglobalFields: [a]\n" + section,
       "globalFields"},
      {"event log folder missing",
       "config: {systemMetricsCollectPeriod: 1}\nglobalFields: {}\nsystemMetricsCollector:\n  jsonMetricsLogger: "
       "{name: s, path: " + (dir / "nowhere" / "s.log").string() + ", max_bytes: 0, backup_count: 0}\n",
       "nowhere"},
      {"event log without a name",
       "config: {systemMetricsCollectPeriod: 1}\nglobalFields: {}\nsystemMetricsCollector:\n  jsonMetricsLogger: "
       "{path: " + (dir / "s.log").string() + ", max_bytes: 0, backup_count: 0}\n",
       "systemMetricsCollector.jsonMetricsLogger.name"},
  };
  for (const auto& c : cases) {
    testkit::RunOptions options;
    options.env["VELA_TELEMETRY_LOGGER_DIR"] = dir.path().string();
    // The timeout bounds the test in case the agent starts sampling instead of stopping.
    options.timeout = std::chrono::seconds(20);
    // bad.yaml is written again for every case, and the report path stays the same across cases.
    const auto r = testkit::run({testkit::bin("vela-telemetry").string(), "metricscollector", "start", "--config",
                                 dir.write("bad.yaml", c.text).string()},
                                options);
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(testkit::lines(r.err).size(), 1u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.find("Starting"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(dir / "report.json")) << c.name;
  }
}

}  // namespace
