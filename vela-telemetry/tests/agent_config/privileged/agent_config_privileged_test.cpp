// The holders as a check builds them: as an unprivileged user who may not read the agents'
// files, at their fixed locations inside a private mount namespace, and with a full disk.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/text_format.hpp"
#include "utils/tethra_config.hpp"

namespace {

namespace fs = std::filesystem;
using vela::utils::fail_message;

constexpr const char* kNobody = "65534";

// A test folder that another user may look into.
void open_up(const fs::path& dir) { fs::permissions(dir, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write); }

testkit::RunResult probe_as_nobody(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", std::string("--reuid=") + kNobody,
                                   std::string("--regid=") + kNobody, "--clear-groups", AGENT_CONFIG_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run(argv);
}

TEST(AgentConfigAsUser, UnreadableConnectivityFilesAskForTheSuperuser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  struct Case {
    std::string name;
    std::vector<std::string> files;  // written, readable by all
    std::string locked;              // made unreadable for others ("dir:" locks a folder)
    int exit_code;
    std::string out;
  };
  const std::string superuser = fail_message(vela::utils::SUPERUSER_MESSAGE) + "\n";
  const Case cases[] = {
      {"version 2 config", {"v2"}, "v2", 1, superuser},
      {"skyhop config", {"skyhop"}, "skyhop", 1, superuser},
      {"skyhop proxy file", {"skyhop", "proxy"}, "proxy", 1, superuser},
      {"folder of the skyhop config", {"skyhop"}, "dir:skyhopdir", 1, superuser},
      {"tunnel file", {"tunnel"}, "tunnel", 1, superuser},
      {"proxy credentials of version 1 are optional", {"tunnel", "auth"}, "auth", 0,
       "enabled=1 v2=0 skyhop=0 host=gw port=22 proxy_host=<none> proxy_user=<none>\n"},
      {"everything readable", {"tunnel", "auth"}, "", 0,
       "enabled=1 v2=0 skyhop=0 host=gw port=22 proxy_host=<none> proxy_user=agent\n"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    open_up(dir.path());
    std::map<std::string, fs::path> paths = {{"v2", dir / "v2.toml"},         {"skyhop", dir / "skyhopdir/config.toml"},
                                             {"proxy", dir / "proxy.env"},    {"tunnel", dir / "tunnel.sh"},
                                             {"ssh", dir / "ssh_config"},     {"auth", dir / "proxy_auth"}};
    const std::map<std::string, std::string> content = {
        {"v2", "proxy = https://relay\n"}, {"skyhop", "relayServer = https://relay\n"}, {"proxy", "https_proxy=http://p:1\n"},
        {"tunnel", "TETHRA_HOST=gw\nTETHRA_SSH_PORT=22\n"}, {"auth", "agent:secret\n"}};
    fs::create_directories(dir / "skyhopdir");
    open_up(dir / "skyhopdir");
    for (const auto& name : c.files) {
      testkit::write_file(paths[name], content.at(name));
      fs::permissions(paths[name], fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
    }
    if (c.locked.rfind("dir:", 0) == 0) fs::permissions(dir / c.locked.substr(4), fs::perms::owner_all);
    else if (!c.locked.empty()) fs::permissions(paths[c.locked], fs::perms::owner_read | fs::perms::owner_write);
    auto r = probe_as_nobody({"tethra", paths["v2"], paths["skyhop"], paths["proxy"], paths["tunnel"], paths["ssh"],
                              paths["auth"]});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(AgentConfigAsUser, UnreadableLoggingAgentFileIsAnErrorNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  testkit::TempDir dir;
  open_up(dir.path());
  auto file = dir.write("agent/ingestra_metering.conf", "proxy_password hunter2\n");
  open_up(dir / "agent");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto r = probe_as_nobody({"logging", (dir / "agent").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "agent_config_probe: Permission denied reading " + file.string() + "\n");
  EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos);
}

TEST(AgentConfigAtFixedLocations, SkyhopAndLoggingAgentUnderEtc) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  auto etc = dir / "etc";
  fs::create_directories(etc);
  for (const char* name : {"ld.so.cache", "passwd", "group", "nsswitch.conf"}) {
    std::error_code ec;
    fs::copy_file(fs::path("/etc") / name, etc / name, ec);
  }
  dir.write("etc/skyhop/config.toml", "relayServer = \"https://relay.example.com\"\n");
  dir.write("etc/vela/proxy.env", "no_proxy=.internal\n");
  dir.write("etc/td-agent/output.conf", "<match>\n  s3_bucket \"node-logs\"\n</match>\n");
  dir.write("etc/td-agent/output_ingestra.conf", "endpoint https://ingest.example.com\n");
  testkit::MountPlan plan;
  plan.binds = {{etc, "/etc"}};
  auto tethra = testkit::run_in_mount_ns({AGENT_CONFIG_PROBE, "tethra"}, plan);
  EXPECT_EQ(tethra.exit_code, 0) << tethra.err;
  EXPECT_EQ(tethra.out, "enabled=1 v2=1 skyhop=1 host=relay.example.com port=443 proxy_host=<none> proxy_user=<none>\n");
  auto logging = testkit::run_in_mount_ns({AGENT_CONFIG_PROBE, "logging"}, plan);
  EXPECT_EQ(logging.exit_code, 0) << logging.err;
  EXPECT_EQ(logging.out, "folder=/etc/td-agent endpoint=https://ingest.example.com bucket=node-logs\n");
}

TEST(AgentConfigFullDisk, CertificateThatDoesNotFitIsAnErrorAndLeavesNoFile) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  auto key = dir / "k.pem";
  auto gen = testkit::run({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                           "-out", key.string()});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  std::string pem = testkit::read_file(key);
  pem.pop_back();
  dir.write("skyhop.toml", "clientAuthenticationKey = \"\"\"" + pem + "\"\"\"\n");
  fs::create_directories(dir / "certs");
  // In a child: a private mount namespace with a 4 KiB tmpfs, all but full, as the certificate folder.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (dir / "certs").c_str(), "tmpfs", 0, "size=4k") != 0)
      ::_exit(10);
    testkit::write_file(dir / "certs/filler", std::string(4096 - 512, 'x'));
    try {
      vela::utils::TethraConfigHolder holder(dir / "none.toml", dir / "skyhop.toml", dir / "none.env",
                                             {.cert_dir = dir / "certs"});
      holder.get_tethra_v2_certs();
      code = 11;  // must not succeed
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      if (what.find("Cannot write " + (dir / "certs/clientAuthenticationKey-").string()) != 0) code = 12;
      if (what.find("No space left on device") == std::string::npos) code = 13;
      if (what.find("PRIVATE") != std::string::npos) code = 14;
    }
    std::size_t files = 0;
    for (auto it = fs::directory_iterator(dir / "certs"); it != fs::directory_iterator(); ++it) ++files;
    if (code == 0 && files != 1) code = 15;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
