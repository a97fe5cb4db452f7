// `vela-doctor metering status` as a node runs it: the node's fixed paths laid over by the test's
// folders in a private mount namespace, stat replaced by a double, the ingestion double on
// loopback trusted through the system CA bundle; and the remote cleanup text of `reprocess` in a
// real shell on nodes of either agent flavour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "doctor/metering.hpp"
#include "e2e_support.hpp"
#include "ingestion_double.hpp"
#include "testkit/background_process.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// A process that names a service in its command line and starts no child that could outlive it.
constexpr const char* kIdle = "import time; time.sleep(300)";

// A node's /etc and /var/log: the few system files the program and its tools need, the metering
// and agent configuration, the heartbeat files; stat at its fixed path.
struct MeteringNode {
  testkit::TempDir dir{"metering-node"};
  ingestra_test::TestPki pki;
  ingestra_test::IngestionDouble service{pki};
  testkit::ProgramDouble stat{dir / "tools", "stat"};

  MeteringNode() {
    fs::create_directories(dir / "etc");
    for (const char* name : {"ld.so.cache", "passwd", "group", "nsswitch.conf", "localtime", "hosts"}) {
      std::error_code missing_is_fine;
      fs::copy_file(fs::path("/etc") / name, dir / "etc" / name, missing_is_fine);
    }
    fs::create_directories(dir / "etc/ssl/certs");
    fs::copy_file(pki.ca_cert, dir / "etc/ssl/certs/ca-certificates.crt");
    service.add_ed25519_key(ingestra_test::kEdKeyId, ingestra_test::kEdSeed);
    dir.write("etc/vela-telemetry/ingestra.ini", "[ingestra]\ningestra_access_key_id = " + ingestra_test::kEdKeyId +
                                                     "\ningestra_access_secret_key = " + ingestra_test::kEdSeed + "\n");
    dir.write("etc/vela-logging-agent/ingestra_metering.conf",
              "endpoint \"" + service.url() + "\"\nstream_name heartbeats\n" +
                  "credential_file /etc/vela-telemetry/ingestra.ini\nheaders a:1\n");
    dir.write("etc/metering/generate_heartbeats.ini", "[Event]\nService_Type = DATAHUB\n");
    dir.write("var-log/metering/heartbeats.json", "{\"timestamp\": 1700000500000}\n");
    dir.write("var-log/metering/heartbeats.json.1", "{\"timestamp\": 1700000000123}\n{}\n{}\n");
    dir.write("var-log/vela-logging-agent/metering_ingestra/buffer", std::string(100, 'b'));
    fs::create_directories(dir / "var-log/vela-telemetry");
    fs::create_directories(dir / "metrics");
    stat.on({"-c", "%Z", "/proc/"}, {.standard_output = "1699990000\n"});
  }

  testkit::MountPlan plan(const fs::path& stat_program) const {
    testkit::MountPlan p;
    p.binds = {{dir / "etc", "/etc"}, {dir / "var-log", "/var/log"}, {stat_program, "/usr/bin/stat"}};
    return p;
  }

  testkit::RunResult run(const std::vector<std::string>& args, const fs::path& stat_program) const {
    std::vector<std::string> argv = {testkit::bin("vela-doctor").string(), "metering", "status"};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::RunOptions options;
    options.argv0 = "vela-doctor";
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      options.env[v] = std::nullopt;
    return testkit::run_in_mount_ns(argv, plan(stat_program), options);
  }
};

TEST(MeteringStatusE2e, JsonOnTheNodesOwnPaths) {
  TESTKIT_REQUIRE_MOUNT_NS();
  MeteringNode node;
  testkit::BackgroundProcess heartbeat({"/usr/bin/python3", "-c", kIdle, "metering-heartbeat"});
  const auto r = node.run({"--format", "json", "--metrics-folder", (node.dir / "metrics").string()}, node.stat.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json document = Json::parse(r.out);  // standard output holds the document alone
  EXPECT_EQ(document["heartbeatConfig"], "OK");
  EXPECT_EQ(document["loggingAgentConfig"], "OK");
  EXPECT_EQ(document["heartbeatAgentRunning"], "OK");
  // loggingServiceRunning: left alone, other tests may run an agent process at the same time.
  EXPECT_EQ(document["ingestraReachable"], "OK");
  EXPECT_EQ(document["ingestraTestResponse"], "OK");
  EXPECT_EQ(document["heartbeatEventCount"], 4);
  EXPECT_EQ(document["firstHeartbeatEventTimestamp"], "1700000000");
  EXPECT_EQ(document["systemBootTimestamp"], "1699990000");
  EXPECT_EQ(document["loggingAgentBufferSize"], "100");
  EXPECT_EQ(document["eventDetails"], Json({{"service_type", "DATAHUB"}}));
  ASSERT_EQ(node.stat.calls().size(), 1u);
  EXPECT_EQ(node.stat.calls()[0].argv, (std::vector<std::string>{"/usr/bin/stat", "-c", "%Z", "/proc/"}));
  EXPECT_EQ(node.service.records().size(), 1u);
  EXPECT_EQ(node.service.bad_signatures(), 0);
  EXPECT_EQ(testkit::read_file(node.dir / "var-log/vela-telemetry/doctor/metering_status.json") + "\n", r.out);
  EXPECT_THAT(testkit::read_file(node.dir / "metrics/doctor_metering.prom"),
              HasSubstr("\nvela_doctor_metering_heartbeat_event_count 4\n"));

  const auto table = node.run({}, node.stat.path());
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("Heartbeat JSON file(s) info:"));
  EXPECT_THAT(table.out, HasSubstr("/var/log/metering/heartbeats.json.1"));
  EXPECT_LT(table.out.find("/var/log/metering/heartbeats.json "), table.out.find("/var/log/metering/heartbeats.json.1"));
}

// A check that dies mid-way is a failure of the command, never a success.
TEST(MeteringStatusE2e, ChildKilledMidCheckExitsOne) {
  TESTKIT_REQUIRE_MOUNT_NS();
  MeteringNode node;
  const fs::path killer = node.dir.write("tools/killer", "#!/bin/sh\nkill -KILL $PPID\n");
  fs::permissions(killer, fs::perms::owner_all);
  const auto r = node.run({"--format", "json", "--metrics-folder", (node.dir / "metrics").string()}, killer);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("vela-telemetry: error: "));
}

// The cleanup text in a real shell on a node of each flavour: the flavour is the node's own.
TEST(MeteringReprocess, CleanupTextPicksTheFlavourOnTheNode) {
  TESTKIT_REQUIRE_MOUNT_NS();
  for (const bool td_agent : {true, false}) {
    SCOPED_TRACE(td_agent ? "td-agent" : "vela-logging-agent");
    testkit::TempDir dir("reprocess-node");
    for (const char* agent : {"td-agent", "vela-logging-agent"}) {
      dir.write(std::string("log/") + agent + "/pos/metering.json.pos", "42");
      dir.write(std::string("log/") + agent + "/pos/other.pos", "1");
      dir.write(std::string("log/") + agent + "/metering_ingestra/buffer.b1", "x");
    }
    fs::create_directories(dir / "etc/td-agent");
    testkit::MountPlan plan;
    plan.tmpfs = {"/etc", "/var/log"};
    plan.binds = {{dir / "log/td-agent", "/var/log/td-agent"},
                  {dir / "log/vela-logging-agent", "/var/log/vela-logging-agent"}};
    if (td_agent) plan.binds.push_back({dir / "etc/td-agent", "/etc/td-agent"});
    const auto r = testkit::run_in_mount_ns({"/bin/sh", "-c", vela::doctor::METERING_REPROCESS_CLEANUP}, plan);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const fs::path cleaned = dir / "log" / (td_agent ? "td-agent" : "vela-logging-agent");
    const fs::path kept = dir / "log" / (td_agent ? "vela-logging-agent" : "td-agent");
    EXPECT_FALSE(fs::exists(cleaned / "pos/metering.json.pos"));
    EXPECT_TRUE(fs::exists(cleaned / "pos/other.pos"));
    EXPECT_TRUE(fs::is_empty(cleaned / "metering_ingestra"));
    EXPECT_TRUE(fs::exists(kept / "pos/metering.json.pos"));
    EXPECT_TRUE(fs::exists(kept / "metering_ingestra/buffer.b1"));
  }
}

}  // namespace
