// `nodestatus collect` and `nodestatus salt-ping` as real processes in a private mount namespace,
// with the Salt cluster double over /opt.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "salt_cluster_double.hpp"
#include "testkit/env.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/json_writer.hpp"

namespace {

namespace fs = std::filesystem;
using salttest::FakeMinion;
using salttest::Json;
using salttest::SaltClusterDouble;
using salttest::SaltRun;

// One minion answer with an OK service and a NOK service; the NOK one sits at index 1, where the
// first test looks for it.
const std::string kServices = R"({"services": [{"name": "sshd", "status": "OK"}, {"name": "nginx", "status": "NOK"}], "timestamp": "1700000000"})";

// Each test gets fresh data and log folders and needs mount namespace support before anything else
// runs.
class SaltReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_REQUIRE_MOUNT_NS();
    fs::create_directories(data_.path());
  }

  // Runs the built program inside a mount namespace laid out by the cluster's plan, so it finds
  // the Salt tools under /opt; the logger settings send its log to logs_/run.log, which log()
  // reads back.
  testkit::RunResult vela(const std::vector<std::string>& args, SaltClusterDouble& salt) {
    std::vector<std::string> argv = {testkit::bin("vela-telemetry").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::RunOptions options;
    options.env["VELA_TELEMETRY_LOGGER_DIR"] = logs_.path().string();
    options.env["VELA_TELEMETRY_LOGGER_FILENAME"] = "run.log";
    return testkit::run_in_mount_ns(argv, salt.mount_plan(), options);
  }
  testkit::RunResult collect(SaltClusterDouble& salt, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"nodestatus", "collect", "-d", data_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return vela(args, salt);
  }
  // Empty when the program never wrote a log, so the failure messages that append it still print.
  std::string log() const {
    return fs::exists(logs_ / "run.log") ? testkit::read_file(logs_ / "run.log") : std::string();
  }
  // Reads data/report/<name>; a missing or broken report throws and fails the test.
  Json report(const std::string& name) const { return Json::parse(testkit::read_file(data_ / "report" / name)); }

  testkit::TempDir data_{"nodestatus-data"};
  testkit::TempDir logs_{"nodestatus-logs"};
};

// Without -f, collect makes four cmd.run calls in a fixed order: metering, service, network,
// system metrics.
TEST_F(SaltReportTest, CollectRunsTheChecksInOrderWithTheirArguments) {
  SaltClusterDouble salt({{.name = "node1", .doctor_output = kServices}, {.name = "node2", .doctor_output = "{}"}});
  testkit::RunResult r = collect(salt, {"-u", "https://ingest.example.com"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  const auto calls = salt.calls();
  ASSERT_EQ(calls.size(), 4u);
  const std::string d = data_.path().string();
  // The full argv of the first call; the other calls are checked by position, with [3] the command
  // line and [6] the --out-file.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"salt", "*", "cmd.run", "vela-doctor metering status --format json",
                                                 "timeout=120", "--out=json",
                                                 "--out-file=" + d + "/salt/salt_metering_healthcheck_result.json",
                                                 "--out-indent=-1"}));
  EXPECT_EQ(calls[1][3], "vela-doctor service status --format json");
  EXPECT_EQ(calls[2][3], "vela-doctor network status --format json -s --ingestra-url 'https://ingest.example.com'");
  EXPECT_EQ(calls[3][3], "vela-doctor system metrics --format json");
  EXPECT_EQ(calls[3][6], "--out-file=" + d + "/salt/salt_system_metrics_result.json");
  for (const char* file : {"metering_report.json", "services_report.json", "network_report.json", "system_metrics_report.json"}) {
    const std::string text = testkit::read_file(data_ / "report" / file);
    EXPECT_EQ(text.find('\n'), std::string::npos) << file;  // one line, no final line break
    // Nodes follow minion order, so node1 comes first in every report.
    EXPECT_EQ(report(file)["nodes"][0]["statusDetails"]["host"], "node1") << file;
    // Written node by node, laid out exactly as the writer lays out the whole document.
    EXPECT_EQ(text, vela::utils::dump_json(Json::parse(text), {.sort_keys = true})) << file;
  }
  // The service answer read into its message.
  const Json services = report("services_report.json");
  // node1 is OK even though its nginx service is NOK: the node status follows whether the answer
  // could be read, not the states of the services.
  EXPECT_EQ(services["nodes"][0]["statusDetails"]["status"], "OK");
  EXPECT_EQ(services["nodes"][0]["servicesDetails"]["services"][1]["status"], "NOK");
  EXPECT_TRUE(services["timestamp"].is_string());
  EXPECT_FALSE(services["velaTelemetryVersion"].get<std::string>().empty());

  // Filtered to network only, pretty: one Salt call, and the report indented.
  r = collect(salt, {"-f", "network", "-p", "-u", "https://ingest.example.com", "--ingestra-s3-url", "https://s3.example.com", "-c", "AWS"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(salt.calls().size(), 5u);
  EXPECT_EQ(salt.calls()[4][3],
            "vela-doctor network status --format json -s --ingestra-url 'https://ingest.example.com' --ingestra-s3-url "
            "'https://s3.example.com' -c 'AWS'");
  const std::string pretty = testkit::read_file(data_ / "report" / "network_report.json");
  // rfind at position 0 returning 0 means the text starts with the indented prefix.
  EXPECT_EQ(pretty.rfind("{\n  \"nodes\": [\n    {\n", 0), 0u) << pretty;
  EXPECT_EQ(pretty, vela::utils::dump_json(Json::parse(pretty), {.indent = 2, .sort_keys = true}));
  // Pretty output ends without a line break, just as the compact output does.
  EXPECT_NE(pretty.back(), '\n');
}

// The URL carries a space, a semicolon, both kinds of quote, a $() command and a backtick command.
// Any of them would create the marker file or split the argument if the minion's /bin/sh
// reinterpreted it. The S3 value adds a single quote and $HOME, which must stay unexpanded.
TEST_F(SaltReportTest, RemoteValuesReachEachMinionAsOneArgument) {
  SaltClusterDouble salt({{.name = "a", .doctor_output = "{}"}, {.name = "b", .doctor_output = "{}"}});
  const std::string marker = (data_ / "pwned").string();
  const std::string url = "https://h.example.com/p a;th'q\"$(touch " + marker + ")`touch " + marker + "`&x=1";
  const std::string s3 = "https://s3.example.com/it's $HOME";
  testkit::RunResult r = collect(salt, {"-f", "network", "-u", url, "--ingestra-s3-url", s3, "-c", "GCP"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  for (const char* minion : {"a", "b"}) {
    const auto calls = salt.doctor_calls(minion);
    // One doctor call per minion, its argv equal word for word to what collect was given.
    ASSERT_EQ(calls.size(), 1u) << minion;
    EXPECT_EQ(calls[0], (std::vector<std::string>{"network", "status", "--format", "json", "-s", "--ingestra-url", url,
                                                  "--ingestra-s3-url", s3, "-c", "GCP"}));
  }
  // The marker's absence shows that neither command substitution ran.
  EXPECT_FALSE(fs::exists(marker));
}

// Ten minions answer in ten different ways in one Salt run, and each node's status depends only on
// its own answer.
TEST_F(SaltReportTest, EachMinionAnswerOnItsOwn) {
  std::string deep;
  // 100000 opening brackets that are never closed: a nesting depth the reader must reject while
  // the run still succeeds.
  for (int i = 0; i < 100000; ++i) deep += "[";
  SaltClusterDouble salt({
      {.name = "valid", .doctor_output = kServices},
      {.name = "extra", .doctor_output = R"({"services": [{"name": "x", "status": "OK", "colour": "red"}], "newKey": {"a": 1}})"},
      {.name = "silent", .salt_value = Json("Minion did not return. [No response]")},
      {.name = "garbage", .doctor_output = "Traceback (most recent call last):\n  oops"},
      {.name = "wrongkind", .doctor_output = R"({"services": "all fine"})"},
      {.name = "badenum", .doctor_output = R"({"services": [{"name": "x", "status": "GREAT"}]})"},
      {.name = "deep", .doctor_output = deep},
      {.name = "object", .salt_value = Json::parse(R"({"services": []})")},
      {.name = "repeat", .doctor_output = "not json"},
      {.name = "real", .doctor_output = std::nullopt},  // the built `vela-doctor service status`
  });
  // The first extra line answers again for repeat, this time validly, after its "not json" line;
  // the expected OK with service late shows the later line counts. The blank line must not break
  // the file.
  salt.set_run({.extra_lines = {R"({"repeat": "{\"services\": [{\"name\": \"late\", \"status\": \"OK\"}]}"})", "   "}});
  testkit::RunResult r = collect(salt, {"-f", "services"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  const Json nodes = report("services_report.json")["nodes"];
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"valid", "OK"},    {"extra", "OK"},   {"silent", "NOK"}, {"garbage", "NOK"}, {"wrongkind", "NOK"},
      {"badenum", "NOK"}, {"deep", "NOK"},   {"object", "NOK"}, {"repeat", "OK"},  {"real", "OK"}};
  // Nodes come in minion order, and servicesDetails is present exactly when the status is OK.
  ASSERT_EQ(nodes.size(), expected.size()) << nodes.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(nodes[i]["statusDetails"]["host"], expected[i].first);
    EXPECT_EQ(nodes[i]["statusDetails"]["status"], expected[i].second) << expected[i].first;
    EXPECT_EQ(nodes[i].contains("servicesDetails"), expected[i].second == "OK") << expected[i].first;
  }
  // The unknown colour and newKey fields in extra's answer are dropped, leaving only name and
  // status.
  EXPECT_EQ(nodes[1]["servicesDetails"], Json::parse(R"({"services": [{"name": "x", "status": "OK"}]})"));
  EXPECT_EQ(nodes[8]["servicesDetails"]["services"][0]["name"], "late");
  EXPECT_EQ(nodes[9]["servicesDetails"]["infraServices"][0]["name"], "nginx") << nodes[9].dump();
  // The unreadable answers are logged with the read-json error prefix.
  EXPECT_NE(log().find("Error occurred during read json string: "), std::string::npos);
}

TEST_F(SaltReportTest, FailedRunsNeverReportOldOrHalfAnswers) {
  SaltClusterDouble salt({{.name = "n1", .doctor_output = kServices}});
  ASSERT_EQ(collect(salt, {"-f", "services"}).exit_code, 0);
  // The baseline report, kept to compare later runs against.
  const std::string first = testkit::read_file(data_ / "report" / "services_report.json");

  // Non-zero exit with an output file: logged as failed, the answers still reported.
  salt.set_run({.exit_status = 2, .standard_error = "some minions failed"});
  testkit::RunResult r = collect(salt, {"-f", "services"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(log().find("[FAILED]"), std::string::npos);
  EXPECT_NE(log().find("StdErr: \nsome minions failed"), std::string::npos);

  // No output file this time: the last run's file is not reported again as fresh.
  testkit::write_file(data_ / "report" / "services_report.json", first);
  salt.set_run({.exit_status = 1, .write_file = false});
  r = collect(salt, {"-f", "services"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testkit::read_file(data_ / "report" / "services_report.json"), first);
  // Earlier runs wrote this result file, so its absence shows the old file is gone and a stale one
  // is not read as this run's answer.
  EXPECT_FALSE(fs::exists(data_ / "salt" / "salt_services_healthcheck_result.json"));
  EXPECT_NE(log().find("no new report"), std::string::npos);

  // A line that is not an object: the error line, exit 1, the old report whole.
  salt.set_run({.extra_lines = {"[1, 2]"}});
  r = collect(salt, {"-f", "services"});
  EXPECT_EQ(r.exit_code, 1);
  // The load error goes to standard output and names the salt folder.
  EXPECT_NE(r.out.find("Error occurred during load json file '" + (data_ / "salt").string()), std::string::npos) << r.out;
  EXPECT_EQ(testkit::read_file(data_ / "report" / "services_report.json"), first);

  // No Salt at all.
  salt.remove_tools();
  // Without the tools, collect still exits 0 and leaves the report unchanged.
  r = collect(salt, {"-f", "services"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testkit::read_file(data_ / "report" / "services_report.json"), first);
  // No file whose name starts with .services may be left in the report folder.
  for (const auto& entry : fs::directory_iterator(data_ / "report"))
    EXPECT_EQ(entry.path().filename().string().rfind(".services", 0), std::string::npos) << entry.path();
}

TEST_F(SaltReportTest, PingKeysAndTheCombinedReport) {
  // up and text give OK for a boolean true and for the string True; down's notice becomes its NOK
  // reason, and odd's object ping is reported as JSON text.
  SaltClusterDouble salt({{.name = "up", .ping = true},
                          {.name = "text", .ping = "True"},
                          {.name = "down", .salt_value = Json("Minion did not return. [No response]")},
                          {.name = "odd", .ping = Json::parse(R"({"x": [1]})")}});
  // minions becomes accepted and minions_pre becomes unaccepted; with no denied list in the
  // listing, the report has no denied field.
  salt.set_keys(Json::parse(R"({"minions": ["up", "text"], "minions_pre": ["new"], "minions_rejected": []})"));
  // salt-ping exits 1 when these folders are missing (see PingWithoutFoldersFollowsExitOnError),
  // so the test makes them.
  fs::create_directories(data_ / "salt");
  fs::create_directories(data_ / "report");
  testkit::RunResult r = vela({"nodestatus", "salt-ping", "all", "-d", data_.path().string()}, salt);
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  const auto calls = salt.calls();
  // salt-ping all makes exactly two Salt calls, test.ping and then salt-key -L, each writing JSON
  // to its own file under data/salt.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"salt", "*", "test.ping", "--out=json",
                                                 "--out-file=" + (data_ / "salt" / "salt_minions_healthcheck_result.json").string(),
                                                 "--out-indent=-1"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"salt-key", "-L", "--out=json",
                                                 "--out-file=" + (data_ / "salt" / "salt_keys_check_result.json").string(),
                                                 "--out-indent=-1"}));
  const Json minions = report("salt_minions_report.json")["pingResponses"];
  ASSERT_EQ(minions.size(), 4u);
  EXPECT_EQ(minions[0]["status"], "OK");
  EXPECT_EQ(minions[1]["status"], "OK");
  EXPECT_EQ(minions[2]["status"], "NOK");
  EXPECT_EQ(minions[2]["statusReason"], "Minion did not return. [No response]");
  EXPECT_EQ(minions[3]["statusReason"], "{\"x\": [1]}");
  const Json keys = report("salt_keys_report.json");
  EXPECT_EQ(keys["accepted"], Json::parse(R"(["up", "text"])"));
  EXPECT_EQ(keys["unaccepted"], Json::parse(R"(["new"])"));
  EXPECT_FALSE(keys.contains("denied"));
  const Json all = report("salt_report.json");
  // The combined report repeats the minion and key reports unchanged.
  EXPECT_EQ(all["minions"]["pingResponses"], minions);
  EXPECT_EQ(all["keys"]["accepted"], keys["accepted"]);
  // The local master's three services, none of them running here.
  ASSERT_EQ(all["master"]["services"].size(), 3u);
  for (const auto& s : all["master"]["services"]) EXPECT_EQ(s["status"], "NOK");
}

TEST_F(SaltReportTest, LocalMasterChecksTheRealProcessTable) {
  // A private PID namespace holding processes named salt-master and salt-api; salt-bootstrap is
  // missing.
  SaltClusterDouble salt({});
  fs::create_directories(data_ / "salt");
  fs::create_directories(data_ / "report");
  // exec -a renames each sleep so the process table shows salt-master and salt-api. The 0.3 s
  // pause lets both start before the check, and echo rc=$? reports the program's exit status,
  // because bash's own status is that of echo.
  const std::string script = "(exec -a salt-master /bin/sleep 600) & (exec -a salt-api /bin/sleep 600) & "
                             "sleep 0.3; " + testkit::bin("vela-telemetry").string() +
                             " nodestatus salt-ping local-master -p -d " + data_.path().string() + "; echo rc=$?";
  testkit::RunOptions options;
  options.env["VELA_TELEMETRY_LOGGER_DIR"] = logs_.path().string();
  // unshare gives a new PID namespace with its own /proc mount, so only the processes started in
  // the script are seen.
  testkit::RunResult r = testkit::run_in_mount_ns(
      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/bash", "-c", script},
      salt.mount_plan(), options);
  ASSERT_NE(r.out.find("rc=0"), std::string::npos) << r.out << r.err << log();
  const Json master = report("salt_master_local_report.json");
  std::map<std::string, std::string> states;
  // A missing status shows as UNKNOWN and so fails the comparison.
  for (const auto& s : master["services"]) states[s["name"]] = s.value("status", "UNKNOWN");
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"salt-master", "OK"}, {"salt-api", "OK"}, {"salt-bootstrap", "NOK"}}));
  // The check's own output: the service check's document, indented by 2, keys sorted.
  const std::string raw = testkit::read_file(data_ / "salt" / "salt_local_master_healthcheck_result.json");
  EXPECT_EQ(raw, vela::utils::dump_json(Json::parse(raw), {.indent = 2, .sort_keys = true}));
  // The local-master check reads processes only and makes no Salt calls.
  EXPECT_TRUE(salt.calls().empty());
}

// Only data_ exists, without its salt and report folders, so salt-ping exits 1 and its output
// mentions salt_minions.
TEST_F(SaltReportTest, PingWithoutFoldersFollowsExitOnError) {
  SaltClusterDouble salt({{.name = "up"}});
  testkit::RunResult r = vela({"nodestatus", "salt-ping", "minions", "-d", data_.path().string()}, salt);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("salt_minions"), std::string::npos) << r.out;
}

TEST_F(SaltReportTest, AFullDiskKeepsTheOldReportWhole) {
  std::string big = R"({"services": [)";
  // 300 service entries make the answer large next to the small data disk.
  for (int i = 0; i < 300; ++i) big += std::string(i ? ", " : "") + R"({"name": "service-number-)" + std::to_string(i) + R"(", "status": "OK"})";
  big += "]}";
  SaltClusterDouble salt({{.name = "n1", .doctor_output = big}});
  testkit::MountPlan plan = salt.mount_plan();
  plan.tmpfs.push_back("/mnt");  // the data folder, small
  // A 100k tmpfs, in which the 72000-byte filler leaves too little room for the new files.
  plan.tmpfs_options = "mode=0755,size=100k";
  // The report starts as the three bytes old; after the run, cat prints it and ls -A lists the
  // report folder, hidden files included.
  const std::string script =
      "cd /mnt && mkdir salt report && printf old > report/services_report.json && "
      "head -c 72000 /dev/zero > filler && " + testkit::bin("vela-telemetry").string() +
      " nodestatus collect -d /mnt -f services; echo rc=$?; cat report/services_report.json; echo; ls -A report";
  testkit::RunOptions options;
  options.env["VELA_TELEMETRY_LOGGER_DIR"] = logs_.path().string();
  testkit::RunResult r = testkit::run_in_mount_ns({"/bin/sh", "-c", script}, plan, options);
  // Expected output is rc=1, then old (echo adds its line break), then services_report.json as the
  // only entry, so the failed write left neither a partial report nor a leftover file.
  EXPECT_NE(r.out.find("rc=1\nold\nservices_report.json\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
}

}  // namespace
