// The connectivity report, on the node's private network (names resolve nowhere): result files, the capture (a tcpdump double on PATH that records its
// arguments and the signal that stopped it), the staging folder's life, archives read back with
// unzip, and the status check.
#include "doctor/tethra.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/stop_signal.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// tcpdump that records its arguments and the signal that ends it; with `fail`, it dies at once.
fs::path write_tcpdump(const testkit::TempDir& dir, bool fail = false) {
  // Writes the shell double into dir/bin, which Report puts first on PATH. It always writes its
  // arguments, one per line, to record/argv. The normal form loops until SIGTERM, whose trap
  // writes TERM to record/signal and exits 0. The failing form prints a tcpdump-like error and
  // exits 1 at once.
  const fs::path record = dir / "record";
  fs::create_directories(record);
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (record / "argv").string() + "\n";
  if (fail) {
    script += "echo 'tcpdump: syntax error in filter expression' >&2\nexit 1\n";
  } else {
    script += "trap 'echo TERM > " + (record / "signal").string() +
              "; exit 0' TERM\nwhile :; do sleep 0.02; done\n";
  }
  const fs::path program = dir.write("bin/tcpdump", script);
  // owner_all replaces the mode with rwx for the owner only, which is enough for this process to
  // exec the script.
  fs::permissions(program, fs::perms::owner_all);
  return record;
}

// A per-test fixture with fresh temp folders, a logger writing into logs, every source path under
// dir, staging under dir/tmp, and dir/bin first on PATH. The destructor restores PATH.
struct Report {
  testkit::TempDir dir;
  testkit::TempDir logs;
  vela::doctor::TethraReportOptions options;
  // Read when the member is initialised, before the constructor body prepends dir/bin, so it holds
  // the PATH from before.
  std::string old_path = vela::utils::process_env::get("PATH").value_or("");

  Report() {
    vela::utils::setup_logger({.directory = logs.path()});
    auto& s = options.sources;
    s.files.v2_config = dir / "tethrav2/config.toml";
    s.files.skyhop_config = dir / "skyhop/config.toml";
    s.files.skyhop_proxy_config = dir / "proxy.env";
    s.files.system = {dir / "tunnel.sh", dir / "ssh_config", dir / "proxy_auth", dir / "certs"};
    fs::create_directories(dir / "certs");
    fs::create_directories(dir / "tmp");
    s.temp_root = dir / "tmp";
    // A short step keeps each capture brief in these tests.
    s.capture_step = 20ms;
    // messages exists and autossh-GATEWAY.log does not, so collection must skip the missing file
    // and log that it did.
    s.collected = {dir.write("var/log/messages", "kernel: hello\n"), dir / "var/log/autossh-GATEWAY.log"};
    vela::utils::process_env::set("PATH", (dir / "bin").string() + ":" + old_path);
    vela::utils::reset_stop();
  }
  ~Report() { vela::utils::process_env::set("PATH", old_path); }
  std::string log() const { return testkit::read_file(logs / "vela-telemetry.log"); }
  // Runs the report; the exit status it asked for (0 when it returned).
  int run(std::string* out = nullptr) {
    // An ExitRequest becomes its code. Any other exception first ends the stdout capture, so the
    // next CaptureStdout is not left facing an open one, and is then rethrown.
    testing::internal::CaptureStdout();
    int code = 0;
    try {
      vela::doctor::tethra_report(options);
    } catch (const vela::utils::ExitRequest& e) {
      code = e.code;
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return code;
  }
  // Every staging folder lives under dir/tmp, so an empty tmp means the report cleaned up after
  // itself.
  bool staging_gone() const { return fs::is_empty(dir / "tmp"); }
};

// unzip -Z1 prints one entry name per line. A failing unzip is recorded, but the test goes on.
std::vector<std::string> zip_entries(const fs::path& archive) {
  auto r = testkit::run({node::tool("unzip"), "-Z1", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return testkit::lines(r.out);
}

TEST(TethraReport, Version1WithProxyCapturesTheProxyAndPacksEverything) {
  NODE_REQUIRED();
  Report r;
  // A version-1 setup: ssh_config routes the tunnel through a proxy on localhost:3128, and
  // proxy_auth holds a password that must reach neither the report nor the log.
  r.dir.write("tunnel.sh", "TETHRA_HOST=127.0.0.1\nTETHRA_SSH_PORT=8022\n");
  r.dir.write("ssh_config", "Host gw\n  ProxyCommand /usr/bin/corkscrew localhost 3128 %h %p\n");
  r.dir.write("proxy_auth", "agent:s3cr3t\n");
  const auto record = write_tcpdump(r.dir);
  // Another capture on the node, which the report must leave alone.
  pid_t other = ::fork();
  // The child runs the double with different arguments. _exit(127) is reached only if exec fails,
  // and it skips the parent's gtest cleanup.
  if (other == 0) {
    ::execl((r.dir / "bin/tcpdump").c_str(), "tcpdump", "-i", "lo", nullptr);
    ::_exit(127);
  }
  // Its record is written before the report starts, so the report's own record is the last one.
  auto other_recorded = [&] { return fs::exists(record / "argv") && testkit::read_file(record / "argv") == "-i\nlo\n"; };
  // Polls for up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && !other_recorded(); ++i) ::usleep(10000);
  ASSERT_TRUE(other_recorded());
  // Removed so that the argv read later comes from the report's own tcpdump.
  fs::remove(record / "argv");
  r.options.output = (r.dir / "out/report").string();
  std::string out;
  ASSERT_EQ(r.run(&out), 0) << r.log();

  // The filter follows the proxy host and port, not the tunnel's. The -w path is checked
  // separately below, so the expected list copies it from the record.
  EXPECT_EQ(testkit::lines(testkit::read_file(record / "argv")),
            (std::vector<std::string>{"-i", "any", "host", "localhost", "and", "port", "3128", "-w",
                                      testkit::lines(testkit::read_file(record / "argv")).back()}));
  EXPECT_THAT(testkit::read_file(record / "argv"), HasSubstr("/tethra_debugging_report/tcpdump_output.pcap"));
  EXPECT_EQ(testkit::read_file(record / "signal"), "TERM\n") << "stopped with SIGTERM, not killed";
  EXPECT_THAT(out, HasSubstr(std::string(20, '.') + "\n"));
  EXPECT_THAT(out, HasSubstr("tcpdump captured successfully!"));
  // Signal 0 only tests that the other capture still exists. It is killed and reaped afterwards.
  EXPECT_EQ(::kill(other, 0), 0) << "the other tcpdump was stopped";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  const auto entries = zip_entries(r.dir / "out/report.zip");
  // rfind(prefix, 0) == 0 means the entry starts with the prefix, so every entry sits under one
  // top folder.
  for (const auto& entry : entries) EXPECT_EQ(entry.rfind("tethra_debugging_report/", 0), 0u) << entry;
  for (const char* name : {"connectivity_check.txt", "autossh_service_check.txt", "proxy_check.txt", "messages"}) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), std::string("tethra_debugging_report/") + name), entries.end())
        << name;
  }
  auto unpacked = testkit::run({node::tool("unzip"), "-p", (r.dir / "out/report.zip").string(),
                                "tethra_debugging_report/proxy_check.txt"});
  // The section heading is followed by a line of plus signs.
  EXPECT_THAT(unpacked.out, HasSubstr("Proxy settings: \n+"));
  EXPECT_THAT(unpacked.out, HasSubstr("YES"));
  EXPECT_THAT(unpacked.out, Not(HasSubstr("s3cr3t")));
  auto connectivity = testkit::run({node::tool("unzip"), "-p", (r.dir / "out/report.zip").string(),
                                    "tethra_debugging_report/connectivity_check.txt"});
  EXPECT_THAT(connectivity.out, HasSubstr("Connectivity checks:\n+"));
  EXPECT_THAT(connectivity.out, HasSubstr("NOK")) << "JSON words in the result files";
  auto service = testkit::run({node::tool("unzip"), "-p", (r.dir / "out/report.zip").string(),
                               "tethra_debugging_report/autossh_service_check.txt"});
  // The ANSI bright-red and reset codes around [NOK] are kept in the file.
  EXPECT_THAT(service.out, HasSubstr("\033[91m[NOK]\033[0m")) << "colour codes kept";
  EXPECT_THAT(r.log(), HasSubstr("File '" + (r.dir / "var/log/autossh-GATEWAY.log").string() +
                                 "' does not exist. Skipping from collection"));
  EXPECT_THAT(r.log(), Not(HasSubstr("s3cr3t")));
  EXPECT_TRUE(r.staging_gone());
}

TEST(TethraReport, CaptureThatDiesAtOnceIsReportedNotAwaited) {
  NODE_REQUIRED();
  Report r;
  r.dir.write("tunnel.sh", "TETHRA_HOST=127.0.0.1\nTETHRA_SSH_PORT=8022\n");
  write_tcpdump(r.dir, true);
  // The step is longer than the fixture's, so waiting out a full capture would be plain in the
  // elapsed time.
  r.options.sources.capture_step = 300ms;
  r.options.output = (r.dir / "report").string();
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(r.run(&out), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "waited the whole capture";
  // The double's error reaches standard output, and the archive is still written.
  EXPECT_THAT(out, HasSubstr("tcpdump: syntax error in filter expression"));
  EXPECT_THAT(out, Not(HasSubstr("captured successfully")));
  EXPECT_TRUE(fs::exists(r.dir / "report.zip"));
  EXPECT_TRUE(r.staging_gone());
}

TEST(TethraReport, CaptureValuesMustBeFilterWords) {
  NODE_REQUIRED();
  struct Case {
    std::string host, port;
  };
  // Each case tries to slip extra filter words, an option or a shell character into the host or
  // port. The capture must not start, and the report must still succeed.
  const Case cases[] = {{"gw and not port 22", "8022"}, {"127.0.0.1", "80 or 1=1"}, {"-i", "22"}, {"gw;id", "22"}};
  for (const auto& c : cases) {
    Report r;
    r.dir.write("tunnel.sh", "TETHRA_HOST=" + c.host + "\nTETHRA_SSH_PORT=" + c.port + "\n");
    const auto record = write_tcpdump(r.dir);
    r.options.output = (r.dir / "report").string();
    std::string out;
    ASSERT_EQ(r.run(&out), 0) << c.host;
    EXPECT_FALSE(fs::exists(record / "argv")) << c.host << ": tcpdump was started";
    EXPECT_THAT(out, HasSubstr("Cannot capture traffic for host")) << c.host;
  }
  // Host names, IPv4 and IPv6 addresses are accepted. Empty names, edge hyphens, empty labels,
  // spaces and slashes are refused.
  for (const char* host : {"gw.example.com", "10.0.0.1", "2001:db8::1", "relay-1"})
    EXPECT_TRUE(vela::doctor::is_capture_host(host)) << host;
  for (const char* host : {"", "-gw", "gw-", "a..b", "gw example", "gw/x"})
    EXPECT_FALSE(vela::doctor::is_capture_host(host)) << host;
}

TEST(TethraReport, OutputRules) {
  NODE_REQUIRED();
  struct Case {
    std::string name;
    std::string output;  // relative to the test folder
    bool existing_dir;
    std::string archive;
  };
  // An existing folder receives tethra_debugging_report.zip, a name ending in .zip is used as
  // given, and anything else gets .zip appended with its missing parents created.
  const Case cases[] = {
      {"existing folder", "folder", true, "folder/tethra_debugging_report.zip"},
      {"ending in .zip", "named.zip", false, "named.zip"},
      {"missing parents", "a/b/c/report", false, "a/b/c/report.zip"},
  };
  for (const auto& c : cases) {
    Report r;
    // Version 2 only, with tcpdump skipped: the archive holds the connectivity check but neither
    // the service nor the proxy check.
    r.dir.write("tethrav2/config.toml", "proxy = \"https://127.0.0.1:1\"\n");
    if (c.existing_dir) fs::create_directories(r.dir / c.output);
    r.options.output = (r.dir / c.output).string();
    r.options.skip_tcpdump = true;
    ASSERT_EQ(r.run(), 0) << c.name;
    ASSERT_TRUE(fs::exists(r.dir / c.archive)) << c.name;
    const auto entries = zip_entries(r.dir / c.archive);
    EXPECT_THAT(entries, testing::Contains("tethra_debugging_report/connectivity_check.txt")) << c.name;
    EXPECT_THAT(entries, Not(testing::Contains("tethra_debugging_report/autossh_service_check.txt"))) << c.name;
    EXPECT_THAT(entries, Not(testing::Contains("tethra_debugging_report/proxy_check.txt"))) << c.name;
    // The .zip suffix is never doubled.
    EXPECT_FALSE(fs::exists(r.dir / (c.archive + ".zip"))) << c.name;
  }
}

TEST(TethraReport, FailuresLeaveNoStagingFolderAndKeepTheOldArchive) {
  NODE_REQUIRED();
  {
    Report r;  // nothing configured
    std::string out;
    // With no configuration found, the report asks for exit status 1.
    EXPECT_EQ(r.run(&out), 1);
    EXPECT_THAT(out, HasSubstr("Could not find "));
    EXPECT_THAT(out, HasSubstr("FAILED"));
    EXPECT_TRUE(r.staging_gone());
  }
  {
    Report r;  // an output folder that cannot be written: the old archive stays whole
    r.dir.write("tunnel.sh", "TETHRA_HOST=127.0.0.1\nTETHRA_SSH_PORT=8022\n");
    r.options.skip_tcpdump = true;
    const fs::path old = r.dir.write("locked/report.zip", "old archive");
    fs::permissions(r.dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    r.options.output = (r.dir / "locked/report").string();
    // Root ignores permission bits, so for root the output goes below the old archive itself, a
    // path whose parent is a file.
    if (::geteuid() == 0) {
      // root writes anyway: make the folder a file's child instead
      r.options.output = (old / "report").string();
    }
    EXPECT_THROW(r.run(), std::exception);
    // Write permission is restored so the folder can be read and later removed.
    fs::permissions(r.dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(testkit::read_file(old), "old archive");
    EXPECT_TRUE(r.staging_gone());
  }
}

// The command as on a node (configuration under /etc, staging under /tmp, a collected log larger
// than the disk) writing onto a small tmpfs that already holds an older report: the run ends
// with one error line and status 1, the old report stays whole, and nothing else is left behind.
TEST(TethraReport, AFullDiskEndsWithAnErrorAndLeavesNothingBehind) {
  NODE_REQUIRED();
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  const fs::path etc = node::stand_in_etc(dir.path());
  testkit::write_file(etc / "skyhop/config.toml", "relayServer = \"https://127.0.0.1:1\"\n");
  const fs::path tmp = dir / "tmp", var_log = dir / "var/log";
  fs::create_directories(tmp);
  fs::create_directories(var_log / "vela-telemetry");
  // Random bytes do not compress: the archive needs about as much room as the log.
  auto random = testkit::run({node::tool("head"), "-c", "1048576", "/dev/urandom"});
  ASSERT_EQ(random.exit_code, 0);
  testkit::write_file(var_log / "messages", random.out);

  const fs::path disk = "/mnt";
  node::Tmpfs small(disk, "mode=0755,size=256k");
  testkit::write_file(disk / "report.zip", "old archive");
  testkit::MountPlan plan;
  plan.binds = {{etc, "/etc"}, {var_log, "/var/log"}, {tmp, "/tmp"}};  // /tmp last: the others live in it
  testkit::RunOptions run;
  // The test's folders are hidden below the child's /tmp: its log goes where the child sees it.
  run.env = {{"VELA_TELEMETRY_LOGGER_DIR", "/var/log/vela-telemetry"}};
  // Runs the built binary in a child mount namespace that carries the plan's binds.
  const auto r = testkit::run_in_mount_ns({testkit::bin("vela-telemetry").string(), "doctor", "tethra", "report",
                                           "--skip-tcpdump", "--output", (disk / "report").string()},
                                          plan, run);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(testkit::lines(r.err).size(), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  EXPECT_THAT(r.err, HasSubstr((disk / "report.zip").string()));
  EXPECT_THAT(r.out, Not(HasSubstr("DONE")));
  EXPECT_THAT(testkit::read_file(var_log / "vela-telemetry/vela-telemetry.log"),
              HasSubstr("Writing report into /mnt/report.zip"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(disk)) left.push_back(entry.path().filename().string());
  // Only the older archive is left on the disk.
  EXPECT_EQ(left, std::vector<std::string>{"report.zip"}) << "no partial archive, no work folder";
  EXPECT_EQ(testkit::read_file(disk / "report.zip"), "old archive");
  EXPECT_TRUE(fs::is_empty(tmp)) << "no staging folder, no certificate folder";
}

TEST(TethraReport, SigtermDuringTheCaptureStopsItAndCleansUp) {
  NODE_REQUIRED();
  Report r;
  r.dir.write("tunnel.sh", "TETHRA_HOST=127.0.0.1\nTETHRA_SSH_PORT=8022\n");
  const auto record = write_tcpdump(r.dir);
  // A one-second step keeps the capture running long enough to be interrupted.
  r.options.sources.capture_step = 1s;
  r.options.output = (r.dir / "report").string();
  std::thread signaller([&] {
    // Waits up to 5 s for the double to record its arguments, which shows the capture is running,
    // then sends SIGTERM to the whole test process.
    for (int i = 0; i < 500 && !fs::exists(record / "argv"); ++i) std::this_thread::sleep_for(10ms);
    ::kill(::getpid(), SIGTERM);
  });
  const auto start = std::chrono::steady_clock::now();
  const int code = r.run();
  signaller.join();
  // 128 plus the signal number, so 143 for SIGTERM (15).
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(testkit::read_file(record / "signal"), "TERM\n");
  EXPECT_TRUE(r.staging_gone());
  EXPECT_FALSE(fs::exists(r.dir / "report.zip"));
  // Reset so this test's SIGTERM does not carry into the tests after it.
  vela::utils::reset_stop();
}

TEST(TethraStatus, SectionsByVersion) {
  NODE_REQUIRED();
  for (bool v2 : {false, true}) {
    Report r;
    if (v2) {
      r.dir.write("tethrav2/config.toml", "proxy = \"https://127.0.0.1:1\"\n");
    } else {
      r.dir.write("tunnel.sh", "TETHRA_HOST=127.0.0.1\nTETHRA_SSH_PORT=1\n");
    }
    testing::internal::CaptureStdout();
    vela::doctor::tethra_status({r.options.sources});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Connectivity checks:")) << v2;
    EXPECT_THAT(out, HasSubstr("TETHRA address")) << v2;
    EXPECT_THAT(out, HasSubstr("False")) << v2;
    // Only version 1, the tunnel.sh setup, prints service checks. Neither version prints proxy
    // settings.
    EXPECT_EQ(out.find("Service checks:") != std::string::npos, !v2) << out;
    EXPECT_THAT(out, Not(HasSubstr("Proxy settings:")));
  }
}

}  // namespace
