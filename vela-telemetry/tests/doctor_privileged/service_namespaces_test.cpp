// `vela-doctor service ...` run in private mount and UTS namespaces, checked against ps aux.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the script under its own host name in a private mount namespace laid out by `plan`.
testkit::RunResult in_namespaces(const std::string& host, const std::string& script, testkit::MountPlan plan,
                                 const fs::path& work) {
  // The name is set before the script starts: "a && b &" would put the naming in the background too.
  return testkit::run_in_mount_ns({"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "hostname \"$1\" || exit 97; " + script, "sh",
                                   host, testkit::bin("vela-telemetry").string(), work.string()},
                                  plan);
}

// What one run inside the namespaces leaves behind: the doctor's JSON output, a ps aux listing
// taken right after it, and the status file the doctor wrote below /var/log/vela-telemetry.
struct ServiceRun {
  json document;
  std::string ps;
  std::string status_file;
};

class ServiceStatus : public ::testing::Test {
 protected:
  // Holds the passwd copy, the log folder and both output files; the script writes there through
  // $3.
  testkit::TempDir work{"doctor-svc-ns"};
  fs::path logs = work / "log";

  // The log folder must exist before it is bind-mounted; the passwd copy adds user 47113, so the
  // name shows in ps inside the namespace only.
  void SetUp() override {
    fs::create_directories(logs);
    // A user named like a service, known only inside the namespace.
    testkit::write_file(work / "passwd", testkit::read_file("/etc/passwd") + "qm-agent:x:47113:47113::/nonexistent:/usr/sbin/nologin\n");
  }

  // A fresh tmpfs covers /var/log, and the passwd copy and log folder are bound over their system
  // paths so the status file lands in logs. For a salt master /srv is covered too and gets an
  // empty salt folder, with no salt process running.
  testkit::MountPlan plan(bool salt_master) const {
    testkit::MountPlan p;
    p.tmpfs = {"/var/log"};
    p.binds = {{work / "passwd", "/etc/passwd"}, {logs, "/var/log/vela-telemetry"}};
    if (salt_master) {
      fs::create_directories(work / "salt");
      p.tmpfs.push_back("/srv");
      p.binds.push_back({work / "salt", "/srv/salt"});
    }
    return p;
  }

  // In the script $1 is the host name, $2 the vela-telemetry binary and $3 the work folder; the
  // wait polls every 10 ms up to about 500 times, ps runs after the doctor, and the script exits
  // with the doctor's status.
  ServiceRun run(const std::string& host, bool salt_master) {
    // The user's process runs a plain sleep: only the user column names the service.
    const std::string script =
        // Waits until the process runs as the user (before that it is a copy of this shell, whose
        // command line names the sleep too).
        "setpriv --reuid=47113 --regid=47113 --clear-groups sleep 601 & p=$!; "
        "i=0; until grep -q '^Uid:[[:space:]]*47113' /proc/$p/status 2>/dev/null || [ $i -gt 500 ]; do i=$((i+1)); sleep 0.01; done; "
        "\"$2\" doctor service status --format json > \"$3/doctor.json\"; rc=$?; "
        "ps aux > \"$3/ps.txt\"; kill $p; exit $rc";
    auto r = in_namespaces(host, script, plan(salt_master), work.path());
    // EXPECT rather than ASSERT, so the output files are still read and a failure shows what was
    // written.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ServiceRun result;
    result.document = json::parse(testkit::read_file(work / "doctor.json"));
    result.ps = testkit::read_file(work / "ps.txt");
    result.status_file = testkit::read_file(logs / "doctor/service_status.json");
    return result;
  }

  // Returns "(absent)" for a missing name, so the failure message shows it instead of an
  // exception.
  static std::string status_of(const json& list, const std::string& name) {
    for (const auto& entry : list)
      if (entry.at("name") == name) return entry.at("status");
    return "(absent)";
  }
};

TEST_F(ServiceStatus, AUserNamedLikeAServiceCountsAsPsAuxShowsIt) {
  TESTKIT_REQUIRE_MOUNT_NS();
  const ServiceRun r = run("worker7", false);
  bool ps_shows_user = false;
  // rfind at position 0 is a starts-with test: ps must print the user's name, not its number, for
  // the test's premise to hold.
  for (const auto& line : testkit::lines(r.ps)) ps_shows_user = ps_shows_user || line.rfind("qm-agent ", 0) == 0;
  ASSERT_TRUE(ps_shows_user) << r.ps;
  // The process is a plain sleep, so only its user column can make qm-agent count as OK.
  EXPECT_EQ(status_of(r.document.at("qmServices"), "qm-agent"), "OK") << r.document;
  EXPECT_FALSE(r.document.contains("freeipaServices"));
  EXPECT_EQ(r.document.at("infraServices").size(), 6u);
  // The status file holds the same document the command printed.
  EXPECT_EQ(json::parse(r.status_file), r.document);
}

TEST_F(ServiceStatus, FreeIpaHostAndSaltMasterMarker) {
  TESTKIT_REQUIRE_MOUNT_NS();
  // An ipaserver host name drops the qm section and brings the eight-entry freeipa section;
  // salt-master and salt-api are NOK because nothing runs them.
  const ServiceRun r = run("ipaserver7.example.com", true);
  EXPECT_FALSE(r.document.contains("qmServices")) << r.document;
  EXPECT_EQ(r.document.at("freeipaServices").size(), 8u);
  EXPECT_EQ(status_of(r.document.at("infraServices"), "salt-master"), "NOK");
  EXPECT_EQ(status_of(r.document.at("infraServices"), "salt-api"), "NOK");
}

TEST(ServiceSystemd, UnitsReachSystemctlAsSingleArguments) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir work("doctor-systemd-ns");
  testkit::ProgramDouble systemctl(work / "bin", "systemctl");
  // Answers by exact argument list: 0 for the agent unit, 3 for krb5kdc, 4 for anything else.
  systemctl.on({"is-active", "--quiet", "quorvan-tarn-agent"}, {.exit_status = 0})
      .on({"is-active", "--quiet", "krb5kdc"}, {.exit_status = 3})
      .otherwise({.exit_status = 4});
  testkit::MountPlan plan;
  plan.binds = {systemctl.bind_over("/usr/bin/systemctl")};
  // Inside sh -c the double-quoted part expands $3 while the single-quoted $(id) stays literal;
  // the -n value splits at commas with the empty item dropped, giving two names, each printed and
  // passed as one argument, so the touch never runs.
  auto named = in_namespaces("worker7", "\"$2\" doctor service systemd -n \"a;touch $3/x\"',,$(id)' -m /tmp", plan, work.path());
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.out,
            "will run command: systemctl is-active --quiet a;touch " + work.path().string() + "/x\nresult: 4\n"
            "will run command: systemctl is-active --quiet $(id)\nresult: 4\n");
  EXPECT_FALSE(fs::exists(work / "x"));

  // Without -n a worker host checks only the agent unit.
  auto qm = in_namespaces("worker7", "\"$2\" doctor service systemd", plan, work.path());
  ASSERT_EQ(qm.exit_code, 0) << qm.err;
  EXPECT_EQ(qm.out, "will run command: systemctl is-active --quiet quorvan-tarn-agent\nresult: 0\n");

  auto ipa = in_namespaces("ipaserver1", "\"$2\" doctor service systemd", plan, work.path());
  ASSERT_EQ(ipa.exit_code, 0) << ipa.err;
  EXPECT_EQ(ipa.out,
            "[START Freeipa checks]\n"
            "will run command: systemctl is-active --quiet vela-freeipa-healthagent\nresult: 4\n"
            "will run command: systemctl is-active --quiet krb5kdc\nresult: 3\n");

  const auto calls = systemctl.calls();
  // Two calls for the named units, one for the worker default and two for the ipaserver host.
  ASSERT_EQ(calls.size(), 5u);
  // argv[0] is taken from the call itself; the unit name with its semicolon and space arrives as
  // one word.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{calls[0].argv[0], "is-active", "--quiet", "a;touch " + work.path().string() + "/x"}));
  EXPECT_EQ(calls[1].argv.back(), "$(id)");
}

}  // namespace
