// `vela-doctor salt ping` and `ipa status` as a node runs them: the Salt tools under /opt, the
// identity tools first on the root search path, the host's own name in a private UTS namespace.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/background_process.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/salt_double.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// The space, the single quote and "$(id)" would change or break any unquoted shell use. The leak
// checks search for its "S3cret" prefix.
constexpr const char* kPassword = "S3cret pass'word $(id)";

// Running with argv0 "vela-doctor" and with both the log dir and TMPDIR inside the temp dir lets
// tests inspect logs and check that the tmp folder is empty afterwards.
testkit::RunOptions quiet_options(const testkit::TempDir& dir) {
  testkit::RunOptions options;
  options.argv0 = "vela-doctor";
  options.env["VELA_TELEMETRY_LOGGER_DIR"] = (dir / "log").string();
  options.env["TMPDIR"] = (dir / "tmp").string();
  fs::create_directories(dir / "log");
  fs::create_directories(dir / "tmp");
  return options;
}

TEST(SaltPingE2e, PingsThroughTheFirstSaltFolderUnderOpt) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir("salt-ping-e2e");
  // Two installations: the first by name answers; the default one must not be asked.
  testkit::SaltDouble first(dir / "opt", "salt_2019.2");
  testkit::SaltDouble fallback(dir / "opt");
  // This name sorts before "salt_2019.2" but is a plain file, so the check has to pass over it to
  // reach the first folder.
  dir.write("opt/salt_0.plain-file", "");
  // Three minions: node1 answers True, node2 gives no response, and node3 has no value at all.
  // salt exits 1, yet the check must still exit 0.
  first.salt().on({"*", "test.ping"},
                  {.standard_output = "node1.example.test:\n    True\nnode2.example.test:\n"
                                      "    Minion did not return. [No response]\nnode3.example.test:\n",
                   .exit_status = 1});
  // The call is recorded as /opt/salt_2019.2/bin/salt (198), so the mount plan makes the temp
  // "opt" appear as /opt.
  const auto r = testkit::run_in_mount_ns({testkit::bin("vela-doctor").string(), "salt", "ping"},
                                          first.mount_plan(), quiet_options(dir));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = testkit::lines(r.out);
  // Returns the first output line that contains `host`, or an empty string when none does.
  auto row = [&](const std::string& host) {
    for (const auto& line : lines)
      if (line.find(host) != std::string::npos) return line;
    return std::string();
  };
  EXPECT_THAT(r.out, HasSubstr("Host"));
  EXPECT_THAT(row("node1.example.test"), HasSubstr("\033[92m[OK]\033[0m"));
  EXPECT_THAT(row("node2.example.test"), HasSubstr("\033[91m[NOK]\033[0m"));
  // MatchesRegex must match the whole line, so node3's row holds just its name and an empty status
  // cell.
  EXPECT_THAT(row("node3.example.test"), testing::MatchesRegex("\\| *node3.example.test *\\| *\\|"));
  ASSERT_EQ(first.salt().calls().size(), 1u);
  EXPECT_EQ(first.salt().calls()[0].argv[0], "/opt/salt_2019.2/bin/salt");
  EXPECT_TRUE(fallback.salt().calls().empty());
}

// The identity server and its tools as the IPA check meets them on a node.
struct IpaNode {
  // Members are built in declaration order, so `dir` must come before `salt`, `tools` and the
  // doubles whose paths are taken from it.
  testkit::TempDir dir{"ipa-e2e"};
  testkit::SaltDouble salt{dir / "opt"};
  fs::path tools = dir / "sbin";
  testkit::ProgramDouble ipa{tools, "ipa"}, kinit{tools, "kinit"}, kdestroy{tools, "kdestroy"},
      nslookup{tools, "nslookup"};
  // Gets one line per salt-call run: its arguments and the octal mode of the file its stdout was
  // written to.
  fs::path pillar_modes = dir / "pillar-modes";

  // `pillar_key` is the only pillar name the fake salt-call answers; any other key makes it exit
  // 2.
  IpaNode(const std::string& pillar_key) {
    dir.write("hosts", "127.0.0.1 localhost\n127.0.1.5 ipaserver.example.test ipaserver\n"
                       "127.0.1.9 node1.example.test node1\n");
    // salt-call writes the pillar into the file the check made for it; note that file's mode.
    const fs::path salt_call = salt.folder() / "bin" / "salt-call";
    // Replaces the double's salt-call. `stat -L` on /proc/$$/fd/1 records the mode of the file the
    // check pointed stdout at, and $2 is the key in "pillar.get <key> --out=json". The quoted
    // 'EOF' heredoc prints the password literally, with no expansion of "$(id)".
    testkit::write_file(salt_call,
                        "#!/bin/sh\n"
                        "printf '%s %s\\n' \"$*\" \"$(stat -L -c %a /proc/$$/fd/1)\" >> '" + pillar_modes.string() + "'\n"
                        "[ \"$2\" = '" + pillar_key + "' ] || exit 2\n"
                        "cat <<'EOF'\n"
                        "{\"local\": {\"password\": \"" + std::string(kPassword) + "\", \"admin_user\": \"admin\","
                        " \"principal\": \"host-enroller\"}}\n"
                        "EOF\n");
    // Sets the mode to exactly owner read/write/execute, so the script can run.
    fs::permissions(salt_call, fs::perms::owner_all);
    kinit.otherwise({});
    kdestroy.otherwise({});
    nslookup.otherwise({.standard_output = "Server:\t\t127.0.0.53\n\n5.1.0.127.in-addr.arpa\tname = ipaserver.example.test.\n"});
    ipa.on({"dnszone-find", "--raw"},
           {.standard_output = "  idnsname: example.test.\n  idnsname: 0.127.in-addr.arpa.\n"
                               "  idnsname: 1.0.127.in-addr.arpa.\n----\nNumber of entries returned 3\n"});
  }

  // `host` becomes the process's host name. The tools folder is bound over /usr/local/sbin, which
  // is the path kinit is later seen at (281). Waits at most 60 s.
  testkit::RunResult run(const std::string& host, const std::vector<std::string>& args) {
    testkit::BackgroundOptions options;
    options.run = quiet_options(dir);
    options.hostname = host;
    testkit::MountPlan plan = salt.mount_plan();
    plan.binds.emplace_back(dir / "hosts", "/etc/hosts");
    plan.binds.emplace_back(tools, "/usr/local/sbin");
    options.mounts = plan;
    std::vector<std::string> argv = {testkit::bin("vela-doctor").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::BackgroundProcess process(argv, options);
    return process.wait(std::chrono::seconds(60));
  }

  // Where the password went: kinit's standard input only, never argv, environment or log.
  void expect_password_only_on_kinit_stdin() {
    // Every recorded call of all four doubles: arguments and environment values.
    for (const auto* tool : {&ipa, &kinit, &kdestroy, &nslookup}) {
      for (const auto& call : tool->calls()) {
        for (const auto& arg : call.argv) EXPECT_THAT(arg, Not(HasSubstr("S3cret"))) << tool->path();
        for (const auto& [name, value] : call.environment) EXPECT_THAT(value, Not(HasSubstr("S3cret"))) << name;
      }
    }
    // Every file under the log folder, at any depth.
    for (const auto& entry : fs::recursive_directory_iterator(dir / "log"))
      EXPECT_THAT(testkit::read_file(entry.path()), Not(HasSubstr("S3cret"))) << entry.path();
  }
};

// A macro, not a function, because GTEST_SKIP only returns from the function it is written in. The
// do/while(0) makes it act as one statement.
#define REQUIRE_NAMESPACES()                                                         \
  do {                                                                               \
    TESTKIT_REQUIRE_MOUNT_NS();                                                      \
    if (!testkit::uts_namespaces_available()) GTEST_SKIP() << "no UTS namespaces";   \
  } while (0)

TEST(IpaStatusE2e, IdentityServerMatchesItsReverseZone) {
  REQUIRE_NAMESPACES();
  // With the "freeipa" key and the host name "ipaserver", the node is the identity server itself.
  IpaNode node("freeipa");
  const auto r = node.run("ipaserver", {"ipa", "status", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json expected = Json::parse(R"({
    "details": {"fqdn": "ipaserver.example.test", "ip": "127.0.1.5", "reverse_ip": "5.1.0.127",
                "reverse_nslookup": "ipaserver.example.test", "type": "FREEIPA"},
    "dns_zone_match": "OK",
    "zones": [{"match": "127.0.1.0/24", "name": "1.0.127.in-addr.arpa."},
              {"match": "127.0.0.0/16", "name": "0.127.in-addr.arpa."}]})");
  EXPECT_EQ(Json::parse(r.out), expected) << r.out;
  // `Json` keeps objects sorted by key, so re-dumping gives the same text only if the output
  // already had that layout and ends in one newline.
  EXPECT_EQ(r.out, Json::parse(r.out).dump(2) + "\n");  // sorted keys, two blanks per level

  ASSERT_EQ(node.kinit.calls().size(), 1u);
  // The freeipa pillar logs in as its admin_user.
  EXPECT_EQ(node.kinit.calls()[0].argv, (std::vector<std::string>{"/usr/local/sbin/kinit", "admin"}));
  EXPECT_EQ(node.kinit.calls()[0].standard_input, std::string(kPassword) + "\n");
  EXPECT_EQ(node.kdestroy.calls().size(), 1u);
  EXPECT_EQ(node.nslookup.calls().at(0).argv.at(1), "127.0.1.5");
  // The ticket lives in a cache of the check's own, not in root's.
  EXPECT_THAT(node.kinit.calls()[0].environment["KRB5CCNAME"], HasSubstr(node.dir.path().string() + "/tmp/"));
  // salt-call ran once, for the right key, and wrote into a file of mode 600.
  EXPECT_EQ(testkit::read_file(node.pillar_modes), "pillar.get freeipa --out=json 600\n");
  node.expect_password_only_on_kinit_stdin();
  EXPECT_TRUE(fs::is_empty(node.dir / "tmp")) << "script, pillar or ticket cache left behind";
}

TEST(IpaStatusE2e, FailedLoginStillDestroysTheTicketAndShowsNoMatch) {
  REQUIRE_NAMESPACES();
  IpaNode node("sssd-ipa");
  // The failing login's stderr must reach the user (298) while the check still exits 0.
  node.kinit.otherwise({.standard_error = "kinit: Password incorrect\n", .exit_status = 1});
  const auto r = node.run("node1", {"ipa", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("kinit: Password incorrect"));
  EXPECT_THAT(r.out, HasSubstr("Host details:"));
  EXPECT_THAT(r.out, HasSubstr("QM_AGENT"));
  EXPECT_THAT(r.out, HasSubstr("\033[91m[NOK]\033[0m"));
  EXPECT_THAT(r.out, Not(HasSubstr("DNS Zones:")));
  ASSERT_EQ(node.kinit.calls().size(), 1u);
  // With the sssd-ipa key, the login uses the pillar's principal rather than admin_user.
  EXPECT_EQ(node.kinit.calls()[0].argv.at(1), "host-enroller");
  EXPECT_EQ(node.kdestroy.calls().size(), 1u);
  // No ipa call after a failed login, which is why no DNS zones section appears.
  EXPECT_TRUE(node.ipa.calls().empty());
  node.expect_password_only_on_kinit_stdin();
  EXPECT_TRUE(fs::is_empty(node.dir / "tmp"));
}

TEST(IpaStatusE2e, WithoutSaltTheCheckStopsBeforeTheLogin) {
  REQUIRE_NAMESPACES();
  IpaNode node("freeipa");
  // Without the Salt folder there is no pillar, so the check must report without trying to log in.
  fs::remove_all(node.salt.folder());
  const auto r = node.run("ipaserver", {"ipa", "status", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out);
  EXPECT_EQ(out["details"]["type"], "FREEIPA");
  EXPECT_EQ(out["dns_zone_match"], "NOK");
  EXPECT_TRUE(out["zones"].empty());
  EXPECT_TRUE(node.kinit.calls().empty());
  EXPECT_TRUE(node.kdestroy.calls().empty());
  EXPECT_TRUE(fs::is_empty(node.dir / "tmp"));
}

}  // namespace
