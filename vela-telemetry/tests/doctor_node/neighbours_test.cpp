// The neighbour scan over a veth pair: this node's end carries the default route, the peer end
// lives in a network namespace of its own and holds the neighbour addresses, which its kernel
// answers ARP for; one of them listens on the bootstrap port.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "doctor/network.hpp"
#include "node.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/logging.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Builds the argument vector from the resolved `ip` tool path plus `args` and throws with the
// tool's stderr on any nonzero exit, so a failed set-up step aborts the test rather than leaving a
// half-built segment.
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {node::tool("ip")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testkit::run(argv);
  if (r.exit_code != 0) throw std::runtime_error("ip failed: " + r.err);
}

// A process with argv, killed and reaped with the object.
class Child {
 public:
  // After fork the parent only records the pid, while the child exec's `argv` and exits with 127
  // if exec fails, so it never returns into the test's code; `argv` is taken by value, so its
  // strings stay alive in the child until exec.
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> raw;
      // `data()` on the child's own copies gives the non-const `char*` that execvp takes; the
      // trailing nullptr terminates the array.
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
  }
  // SIGKILL followed by waitpid ends and reaps the process, so no child outlives the object that
  // started it.
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// veth0 here (default route) and veth1 in the peer's own network namespace.
class Segment {
 public:
  // Members are built in declaration order, `dir_` then `peer_`, so the sleeping `unshare -n`
  // process exists first. The constructor then waits for its new namespace, creates the veth pair,
  // moves veth1 into the peer's namespace by pid, sets veth0's address, brings it up with a
  // default route, and finally configures the peer side with one `ip -batch` run through nsenter.
  Segment(const std::string& own_cidr, const std::vector<std::string>& peer_cidrs)
      : peer_({"unshare", "-n", "sleep", "300"}) {
    // Polls at most 200 × 10 ms = 2 s until the child's network namespace differs from ours; it
    // does not fail on timeout, and later steps report any problem.
    for (int i = 0; i < 200 && !ns_ready(); ++i) ::usleep(10000);
    ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
    ip({"link", "set", "veth1", "netns", std::to_string(peer_.pid())});
    ip({"addr", "add", own_cidr, "dev", "veth0"});
    ip({"link", "set", "veth0", "up"});
    // The default route through veth0 gives the scan its interface; the expected log lines name
    // veth0 and its network.
    ip({"route", "add", "default", "dev", "veth0"});
    // Inside the peer namespace lo and veth1 are brought up, and each peer CIDR becomes one more
    // address on veth1. For example, three CIDRs give three addresses on one interface, and its
    // kernel answers ARP for all of them.
    std::string batch = "link set lo up\nlink set veth1 up\n";
    for (const auto& cidr : peer_cidrs) batch += "addr add " + cidr + " dev veth1\n";
    const auto file = dir_.write("batch", batch);
    // `-n` enters only the peer's network namespace, so this `ip` acts on veth1 where it now
    // lives.
    auto r = testkit::run({node::tool("nsenter"), "-t", std::to_string(peer_.pid()), "-n", node::tool("ip"), "-batch", file.string()});
    if (r.exit_code != 0) throw std::runtime_error("peer set-up failed: " + r.err);
  }
  // Deleting veth0 also removes its peer veth1; the result is not checked, so the destructor does
  // not throw.
  ~Segment() { testkit::run({node::tool("ip"), "link", "del", "veth0"}); }
  // A listener on the peer side.
  std::unique_ptr<Child> listen(const std::string& address, int port) {
    // The listener is a Python socket bound to address:port inside the peer namespace, kept alive
    // by a 300 s sleep until the returned Child is destroyed.
    auto child = std::make_unique<Child>(std::vector<std::string>{
        "nsenter", "-t", std::to_string(peer_.pid()), "-n", "/usr/bin/python3", "-c",
        "import socket,time\ns=socket.socket()\ns.bind(('" + address + "'," + std::to_string(port) +
            "))\ns.listen(16)\ntime.sleep(300)\n"});
    for (int i = 0; i < 300; ++i) {
      auto r = testkit::run({node::tool("nsenter"), "-t", std::to_string(peer_.pid()), "-n", "ss", "-ltnH"});
      if (r.out.find(address + ":" + std::to_string(port)) != std::string::npos) break;
      ::usleep(10000);
    }
    return child;
  }

 private:
  // Compares the `/proc/<pid>/ns/net` link with our own; the two differ once `unshare` has entered
  // its new namespace.
  bool ns_ready() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(peer_.pid()) + "/ns/net", ec) !=
           fs::read_symlink("/proc/self/ns/net", ec);
  }
  // Declared before `peer_`, so the batch folder exists before the peer is started and is removed
  // after the peer is killed.
  testkit::TempDir dir_{"segment"};
  Child peer_;
};

std::vector<std::string> addresses(const std::string& prefix, int first, int count, const std::string& suffix) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) out.push_back(prefix + std::to_string(i) + suffix);
  return out;
}

// Points every configuration source at a path named "none" in `dir` that is never created, and
// clears the ingestion URL, so only the neighbour scan has real work. The output is silent JSON.
vela::doctor::NetworkStatusOptions scan_options(const testkit::TempDir& dir) {
  vela::doctor::NetworkStatusOptions o;
  o.format = "json";
  o.silenced = true;
  o.scan_neighbours = "yes";
  o.ingestra_url = "";
  o.sources.resolv_conf = dir / "none";
  o.sources.request_signer_config = dir / "none";
  o.sources.logging_agent_dirs = {dir / "none"};
  o.sources.tethra.v2_config = dir / "none";
  o.sources.tethra.skyhop_config = dir / "none";
  o.sources.tethra.system = {dir / "none", dir / "none", dir / "none", dir / "none"};
  o.sources.log_folder = dir / "none";
  return o;
}

// Routes the logger into a folder of its own for the test's lifetime; `text()` reads the log file
// written there.
struct Logs {
  testkit::TempDir dir;
  Logs() { vela::utils::setup_logger({.directory = dir.path()}); }
  std::string text() const { return testkit::read_file(dir / "vela-telemetry.log"); }
};

// Scans the same segment twice: first with the addresses listed, then with only their count. The
// log is expected to report the /24 as already scanned.
TEST(NeighbourScan, ThreeNeighboursOneWithTheBootstrapPort) {
  NODE_REQUIRED();
  node::NameService names({}, {});
  Logs logs;
  Segment segment("10.77.0.1/24", addresses("10.77.0.", 2, 3, "/24"));
  auto listener = segment.listen("10.77.0.3", 7070);
  testkit::TempDir dir;
  auto o = scan_options(dir);
  o.include_neighbours = true;
  // Capture covers both calls, so neither silenced JSON run may print anything.
  testing::internal::CaptureStdout();
  const Json listed = vela::doctor::network_status(o);
  o.include_neighbours = false;
  const Json counted = vela::doctor::network_status(o);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "JSON mode, silenced: nothing printed";

  EXPECT_EQ(listed.value("neighbourScan", false), true);
  EXPECT_EQ(listed.value("anyNeighboursAccessible", ""), "OK");
  std::vector<std::string> found = listed.value("neighbours", std::vector<std::string>{});
  // Sorted because the scan's order is not part of the expectation.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"10.77.0.2", "10.77.0.3", "10.77.0.4"}));
  EXPECT_FALSE(listed.contains("numberOfNeighbours"));
  EXPECT_EQ(counted.value("numberOfNeighbours", 0), 3);
  EXPECT_FALSE(counted.contains("neighbours"));
  const std::string log = logs.text();
  EXPECT_THAT(log, testing::HasSubstr("Found network to be scanned:10.77.0.0/24"));
  EXPECT_THAT(log, testing::HasSubstr("10.77.0.0/24 has already been scanned."));
  EXPECT_THAT(log, testing::HasSubstr("Looking for saltboot on port 7070, could be reached on: 10.77.0.3"));
  EXPECT_THAT(log, testing::HasSubstr("Looking for saltboot on port 7070, could NOT be reached on: 10.77.0.2"));
  EXPECT_THAT(log, testing::HasSubstr("Scanning network interface: veth0"));
}

TEST(NeighbourScan, FiftyFiveNeighboursAreCutToForty) {
  NODE_REQUIRED();
  node::NameService names({}, {});
  Logs logs;
  Segment segment("10.77.0.1/24", addresses("10.77.0.", 2, 55, "/24"));
  testkit::TempDir dir;
  auto o = scan_options(dir);
  o.format = "table";
  o.silenced = false;
  testing::internal::CaptureStdout();
  vela::doctor::network_status(o);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr(
                       "Found too many neightbours: 55, reducing neighbour number to  maximum allowed: 40 \n"));
  EXPECT_THAT(out, testing::HasSubstr("Error: Saltboot API could NOT be reached on any of the neighbours:"));
  // Takes the text from the "neighbours:" label, after its colour-reset escape, to the end; 39
  // commas there mean 40 listed addresses.
  const auto listed = out.substr(out.find("neighbours:\033[0m["));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 39) << "forty addresses listed";
}

TEST(NeighbourScan, AWideNetworkIsScannedOnlyAroundTheNode) {
  NODE_REQUIRED();
  node::NameService names({}, {});
  Logs logs;
  Segment segment("10.78.5.1/16", {"10.78.1.1/16", "10.78.200.1/16"});
  testkit::TempDir dir;
  auto o = scan_options(dir);
  o.include_neighbours = true;
  const auto start = std::chrono::steady_clock::now();
  const Json result = vela::doctor::network_status(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(result.value("neighbours", std::vector<std::string>{}), std::vector<std::string>{"10.78.1.1"});
  EXPECT_EQ(result.value("anyNeighboursAccessible", ""), "NOK");
  EXPECT_THAT(logs.text(), testing::HasSubstr("Network 10.78.0.0/16 is wider than /20: scanning only 10.78.0.0/20 "
                                              "around this node's address"));
}

TEST(NeighbourScan, WithoutADefaultRouteTheScanFailsAndTheRestIsPrinted) {
  NODE_REQUIRED();
  node::NameService names({}, {});
  Logs logs;
  testkit::TempDir dir;
  // No default route: nothing to scan; the error is one line, the document still comes.
  auto o = scan_options(dir);
  o.silenced = false;
  // With the log folder set to `dir`, the status file is expected at
  // `dir/doctor/network_status.json` even though the scan failed.
  o.sources.log_folder = dir.path();
  const Json result = vela::doctor::network_status(o);
  EXPECT_EQ(result.value("neighbourScan", false), true);
  EXPECT_EQ(result.value("anyNeighboursAccessible", ""), "NOK");
  EXPECT_THAT(logs.text(), testing::HasSubstr("Neighbour scan failed: no default IPv4 route"));
  EXPECT_TRUE(fs::exists(dir / "doctor/network_status.json"));
}

// The command run as root without CAP_NET_RAW (dropped from the bounding set, so the program
// never gets it): the raw socket is refused, the scan says so once and everything else is printed.
// The same run with the capability finds the neighbour, so the refusal is what made the difference.
TEST(NeighbourScan, WithoutRawSocketPrivilegeTheScanFailsAndTheRestIsPrinted) {
  NODE_REQUIRED();
  node::NameService names({}, {});
  // One peer address, so a scan that is allowed a raw socket counts exactly one neighbour.
  Segment segment("10.77.0.1/24", {"10.77.0.2/24"});
  const std::string refused =
      "Neighbour scan failed: cannot open a raw socket for the ARP scan: Operation not permitted";
  struct Case {
    std::string name;
    bool raw_sockets;
    std::string format;
  };
  const Case cases[] = {
      {"table, no raw sockets", false, "table"},
      {"json, no raw sockets", false, "json"},
      {"json, raw sockets", true, "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::RunOptions run;
    // The child process writes its log into this case's folder, where it is read back below.
    run.env = {{"VELA_TELEMETRY_LOGGER_DIR", dir.path().string()}};
    std::vector<std::string> argv = {testkit::bin("vela-telemetry").string(), "doctor", "network", "status"};
    argv.insert(argv.end(), {"--scan-neighbours", "yes", "--format", c.format});
    if (!c.raw_sockets)
      argv.insert(argv.begin(), {node::tool("setpriv"), "--inh-caps=-net_raw", "--bounding-set=-net_raw"});
    const auto r = testkit::run(argv, run);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string log = testkit::read_file(dir / "vela-telemetry.log");
    if (c.format == "table") {
      const auto failure = r.out.find(refused);
      ASSERT_NE(failure, std::string::npos) << r.out;
      // A second search starting after the first hit shows that the refusal is printed once.
      EXPECT_EQ(r.out.find(refused, failure + 1), std::string::npos) << "one error line";
      EXPECT_LT(r.out.find("quorvan.com is accessible"), failure) << "the probes before the scan are printed";
      EXPECT_GT(r.out.find("Error: Saltboot API could NOT be reached on any of the neighbours:"), failure)
          << "the scan's result after it";
      continue;
    }
    // In JSON mode stdout is exactly one line, the document, with no error text mixed in.
    const auto lines = testkit::lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const Json document = Json::parse(lines[0]);
    EXPECT_EQ(document.value("quorvanComAccessible", ""), "NOK");
    EXPECT_EQ(document.value("neighbourScan", false), true);
    EXPECT_EQ(document.value("anyNeighboursAccessible", ""), "NOK");
    EXPECT_EQ(document.value("numberOfNeighbours", 0), c.raw_sockets ? 1 : 0);
    EXPECT_EQ(log.find(refused) != std::string::npos, !c.raw_sockets) << log;
  }
}

}  // namespace
