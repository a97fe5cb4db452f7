// The monitor as a real process: endpoints, authentication, signals, a port in use, bad
// configurations, schedules and `nodestatus update`.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "monitor_fixture.hpp"
#include "testkit/loopback_http.hpp"

namespace {

using namespace monitortest;

// Maps each API path to the report file it must serve from the report folder; two paths share
// salt_report.json, so one write serves both.
const std::vector<std::pair<std::string, std::string>> kEndpoints = {
    {"/api/v1/metering", "metering_report.json"},
    {"/api/v1/services", "services_report.json"},
    {"/api/v1/network", "network_report.json"},
    {"/api/v1/salt", "salt_report.json"},
    {"/api/v1/salt/ping", "salt_report.json"},
    {"/api/v1/salt/master", "salt_master_local_report.json"},
    {"/api/v1/system/metrics", "system_metrics_report.json"},
    {"/api/v1/salt/minions", "salt_minions_report.json"},
    {"/api/v1/salt/keys", "salt_keys_report.json"},
    {"/api/v1/qm_services/metrics", "qm_metrics_report.json"},
    {"/api/v1/qm_services/health", "qm_health_report.json"},
};

// The shebang makes the kernel run the file with /bin/sh, and owner_all replaces all other
// permission bits with owner read, write and execute so the monitor can start it as a command.
fs::path write_script(const testkit::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir.write(name, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The report folder starts empty, so each 404 followed by a 200 shows that files are read after
// startup; the escaped non-ASCII key in each body lets byte-for-byte equality prove the body
// passes through unchanged.
TEST(MonitorEndpoints, EachServesItsFileAndNothingElseAnswers) {
  Monitor m(server_config());
  ASSERT_TRUE(m.process().running()) << m.log();
  // Missing files first: 404.
  for (const auto& [path, file] : kEndpoints) EXPECT_EQ(m.get(path).status, 404) << path;
  for (const auto& [path, file] : kEndpoints)
    testkit::write_file(m.reports() / file, "{\"file\": \"" + file + "\", \"caf\\u00e9\": 1}");
  for (const auto& [path, file] : kEndpoints) {
    HttpAnswer a = m.get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, testkit::read_file(m.reports() / file)) << path;
    // rfind with position 0 is a prefix test, so a charset parameter after the media type still
    // passes.
    EXPECT_EQ(a.headers["content-type"].rfind("application/json", 0), 0u) << a.headers["content-type"];
    EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size()));
  }
  // Report files by their bare names, other paths and methods: 404 or refused.
  for (const std::string path : {"/metering_report.json", "/", "/api/v1", "/api/v1/salt/", "/api/v1/../metering_report.json",
                                 "/api/v1/metering/x", "/api/v1/salt/pings"})
    EXPECT_EQ(m.get(path).status, 404) << path;
  // Only requires that a POST is not served as 200; the exact refusal status is left open.
  EXPECT_NE(m.get("/api/v1/metering", {"-X", "POST"}).status, 200);
  // The path's query string does not matter.
  EXPECT_EQ(m.get("/api/v1/metering?x=1").status, 200);
}

// Each case starts its own monitor with a different server.auth section and sends a list of
// requests, each given as extra curl arguments with the status it must get.
TEST(MonitorAuth, TableOfCredentials) {
  const std::string digest = "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411";  // "secret"
  struct Case {
    std::string name;
    std::string auth;  // the server.auth section
    std::vector<std::pair<std::vector<std::string>, int>> requests;
  };
  // The rows show the rule: a user name without a password leaves authentication off; an unknown
  // hash value falls back to plain comparison; with sha256 the stored password is the digest and
  // the client sends the plain password, so sending the digest itself is refused.
  const std::vector<Case> cases = {
      {"off", "", {{{}, 200}, {{"-u", "any:thing"}, 200}}},
      {"username only", "  auth:\n    username: admin\n", {{{}, 200}}},
      {"simple",
       "  auth:\n    username: admin\n    password: secret\n",
       {{{}, 401},
        {{"-u", "admin:secret"}, 200},
        {{"-u", "root:secret"}, 401},
        {{"-u", "admin:Secret"}, 401},
        {{"-H", "Authorization: Basic"}, 401},
        {{"-H", "Authorization: Basic %%%"}, 401},
        {{"-H", "Authorization: Bearer YWRtaW46c2VjcmV0"}, 401},
        {{"-H", "Authorization: Basic YWRtaW46c2VjcmV0"}, 200}}},
      {"other hash value is plain", "  auth:\n    username: admin\n    password: secret\n    hash: md5\n",
       {{{"-u", "admin:secret"}, 200}}},
      {"sha256",
       "  auth:\n    username: admin\n    password: " + digest + "\n    hash: sha256\n",
       {{{"-u", "admin:secret"}, 200}, {{"-u", "admin:" + digest}, 401}, {{"-u", "root:secret"}, 401}, {{}, 401}}},
  };
  for (const auto& c : cases) {
    Monitor m(server_config(c.auth));
    ASSERT_TRUE(m.process().running()) << c.name << m.log();
    testkit::write_file(m.reports() / "network_report.json", "{}");
    for (const auto& [extra, status] : c.requests) {
      HttpAnswer a = m.get("/api/v1/network", extra);
      // The failure message shows the last extra argument, the credential or header, to tell the
      // requests apart.
      EXPECT_EQ(a.status, status) << c.name << " " << (extra.empty() ? "" : extra.back());
      // Every 401 must carry a Basic challenge and no JSON from the report.
      if (status == 401) {
        EXPECT_EQ(a.headers["www-authenticate"].rfind("Basic realm=", 0), 0u) << c.name;
        EXPECT_EQ(a.body.find('{'), std::string::npos);
      }
    }
    // Unknown paths stay 404 behind the authentication too.
    EXPECT_EQ(m.get("/network_report.json").status, 404);
    // The monitor is stopped and waited for before its log is read, so the log is complete; then
    // neither the password nor the Basic token sent in requests may appear in it.
    m.process().signal(SIGINT);
    m.process().wait();
    EXPECT_EQ(m.log().find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(m.log().find("YWRtaW46c2VjcmV0"), std::string::npos) << c.name;
  }
}

TEST(MonitorSignals, SigintExitsZeroSigtermEndsByTheSignal) {
  for (int signo : {SIGINT, SIGTERM}) {
    // A scheduled command still running when the stop comes is ended too.
    // Unique to this run: other tests on the machine may sleep too.
    const std::string sleeper = "sleep " + std::to_string(9000000 + (::getpid() % 100000) * 64 + signo);
    // firstSleep 0 makes the schedule start the sleeper at once; the schedule keys are appended
    // after the base configuration.
    Monitor m(server_config("", "") + "scheduledSaltUpdates: true\nfirstSleep: 0\ncommands: ['" + sleeper + "']\n");
    ASSERT_TRUE(m.process().running()) << m.log();
    // Waits until the log shows the command started, so the signal arrives while it runs.
    ASSERT_TRUE(m.process().wait_for_file(m.dir() / "monitor.log", std::chrono::seconds(10), [&](const std::string& t) {
      return t.find("Running command: " + sleeper) != std::string::npos;
    }));
    const auto before = std::chrono::steady_clock::now();
    m.process().signal(signo);
    testkit::RunResult r = m.process().wait(std::chrono::seconds(20));
    // The stop must come well within the 20 s wait, so the monitor may not wait for the sleep to
    // finish.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    // SIGINT counts as a clean stop with exit code 0, while SIGTERM must end the process by the
    // signal itself, seen in r.signal.
    if (signo == SIGINT) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_EQ(r.signal, SIGTERM) << r.exit_code << r.err;
    }
    EXPECT_NE(m.log().find("Node status monitor stopped."), std::string::npos);
    // The scheduled command did not outlive the monitor.
    EXPECT_NE(testkit::run({"/usr/bin/pgrep", "-x", "-f", sleeper}).exit_code, 0);
  }
}

TEST(MonitorStart, PortInUseAndBadConfigurationsExitOne) {
  // A loopback server holds this port so the monitor's bind to it fails.
  testkit::LoopbackHttpServer taken;
  taken.start();
  {
    testkit::TempDir dir("monitor-bad");
    dir.write("m.yaml", "server:\n  host: 127.0.0.1\n  port: " + std::to_string(taken.port()) +
                            "\nscheduledSaltUpdates: false\n");
    // Runs the binary directly, because Monitor always picks its own free port.
    testkit::RunResult r = testkit::run({testkit::bin("vela-telemetry").string(), "nodestatus", "server", "-c",
                                         (dir / "m.yaml").string()},
                                        {.env = {{"VELA_TELEMETRY_LOGGER_DIR", dir.path().string()}}, .timeout = std::chrono::seconds(20)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
  }
  // Each bad configuration must make both the server and the update command exit 1 and name the
  // offending key on stderr; YAML that does not parse is reported by the file name.
  struct Case {
    const char* yaml;
    const char* key;
  } cases[] = {{"commands: [a]\n", "server"},
               {"server: {port: 70000}\n", "server.port"},
               {"server: {}\nfirstSleep: -3\n", "firstSleep"},
               {"server: {}\nscheduledSaltUpdates: maybe\n", "scheduledSaltUpdates"},
               {"server: [\n", "m.yaml"}};
  for (const auto& c : cases) {
    testkit::TempDir dir("monitor-bad");
    dir.write("m.yaml", c.yaml);
    for (const char* command : {"server", "update"}) {
      testkit::RunResult r = testkit::run({testkit::bin("vela-telemetry").string(), "nodestatus", command, "-c",
                                           (dir / "m.yaml").string()},
                                          {.env = {{"VELA_TELEMETRY_LOGGER_DIR", dir.path().string()}}, .timeout = std::chrono::seconds(20)});
      EXPECT_EQ(r.exit_code, 1) << c.yaml;
      EXPECT_NE(r.err.find(c.key), std::string::npos) << r.err;
    }
  }
}

// One-second periods let the test see several runs: append.sh adds a line to {dir}/runs per run,
// the missing program fails each period, and the fake vela-nodestatus records the arguments of
// each Salt ping.
TEST(MonitorSchedule, OneSecondSchedulesRetryCommandsThatCannotStart) {
  testkit::TempDir tools("tools");
  const fs::path append = write_script(tools, "append.sh", "echo run >> \"$1\"\n");
  // The fixed Salt ping command, found first on PATH.
  write_script(tools, "vela-nodestatus", "echo \"$*\" >> \"" + (tools / "pings").string() + "\"\n");
  // The tools folder comes first so the fake is found before any installed program of the same
  // name.
  const std::string path = tools.path().string() + ":" + std::string(std::getenv("PATH"));
  Monitor m(server_config("", "") +
                "scheduledSaltUpdates: true\nfirstSleep: 0\nsleepTime: 1\n"
                "commands: ['" + append.string() + " {dir}/runs', 'no-such-program-here x']\n"
                "saltPing: {enabled: true, firstSleep: 0, sleepTime: 1}\n",
            {{"PATH", path}});
  ASSERT_TRUE(m.process().running()) << m.log();
  // Builds a predicate that holds once the file has at least n lines.
  auto at_least = [](int n) {
    return [n](const std::string& t) { return static_cast<int>(testkit::lines(t).size()) >= n; };
  };
  // Three runs need two periods after the first, so they show that the schedule went on past the
  // failing command.
  EXPECT_TRUE(m.process().wait_for_file(m.dir() / "runs", std::chrono::seconds(20), at_least(3)));
  EXPECT_TRUE(m.process().wait_for_file(tools / "pings", std::chrono::seconds(20), at_least(2)));
  // The first recorded ping must have the arguments "salt-ping all".
  EXPECT_EQ(testkit::lines(testkit::read_file(tools / "pings"))[0], "salt-ping all");
  m.process().signal(SIGINT);
  testkit::RunResult r = m.process().wait();
  EXPECT_EQ(r.exit_code, 0);
  // The notice about enabled pings must reach standard output, not only the log.
  EXPECT_NE(r.out.find("Periodic PING for local salt master and remote salt minions are enabled."), std::string::npos);
  const std::string log = m.log();
  // The program that cannot start is logged at error level every period, and the schedule goes on.
  std::size_t errors = 0;
  for (const auto& line : testkit::lines(log))
    if (line.find(" - ERROR - ") != std::string::npos && line.find("no-such-program-here") != std::string::npos) ++errors;
  EXPECT_GE(errors, 2u) << log;
}

// update runs the commands in order: one that starts but exits non-zero is logged and the run goes
// on, while one that cannot start ends the run with exit 1.
TEST(MonitorUpdate, RunsEveryCommandAndStopsAtOneThatCannotStart) {
  testkit::TempDir dir("update");
  const fs::path mark = write_script(dir, "mark.sh", "echo \"$2\" >> \"$1\"\n");
  const fs::path fail = write_script(dir, "fail.sh", "echo \"$1 went wrong\" >&2\nexit 3\n");
  // Rewrites the configuration with the given command list and runs update once, with its log in
  // u.log in the same folder.
  auto run_update = [&](const std::string& commands) {
    dir.write("m.yaml", "server: {}\nscheduledSaltUpdates: false\ncommands:\n" + commands);
    return testkit::run({testkit::bin("vela-telemetry").string(), "nodestatus", "update", "-c", (dir / "m.yaml").string()},
                        {.env = {{"VELA_TELEMETRY_LOGGER_DIR", dir.path().string()}, {"VELA_TELEMETRY_LOGGER_FILENAME", "u.log"}}});
  };
  const std::string out = (dir / "out").string();
  testkit::RunResult r = run_update("  - " + mark.string() + " " + out + " one\n  - " + fail.string() +
                                    " second\n  - " + mark.string() + " " + out + " three\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the failing middle command's line is missing, so the third command still ran.
  EXPECT_EQ(testkit::read_file(dir / "out"), "one\nthree\n");
  const std::string log = testkit::read_file(dir / "u.log");
  // The exit code is logged at debug level and the failing command's stderr at error level, and
  // that text also reaches update's stdout.
  EXPECT_NE(log.find("DEBUG - MainThread - Exit code of the command was: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR - MainThread - second went wrong"), std::string::npos) << log;
  EXPECT_NE(r.out.find("second went wrong"), std::string::npos);

  // Removes the output so the second run's content is checked alone.
  fs::remove(dir / "out");
  r = run_update("  - " + mark.string() + " " + out + " one\n  - no-such-program-here\n  - " + mark.string() + " " +
                 out + " three\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no-such-program-here"), std::string::npos) << r.err;
  // Only the first command ran: the run stopped at the missing program before the third.
  EXPECT_EQ(testkit::read_file(dir / "out"), "one\n");
}

}  // namespace
