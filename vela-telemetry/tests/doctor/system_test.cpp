// System views against real sockets held by this test (compared with ss), real processes ranked
// by a ps stand-in, and a socket table the system refuses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "doctor/system.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/exit_request.hpp"

// environ is declared here so that posix_spawnp in TopProcesses::start hands this test's
// environment, PATH included, to sleep.
extern char** environ;

namespace vela::doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binds to the given address with port zero, because the struct is zeroed, so the kernel picks a
// free port. It returns -1 when bind fails, which ok() then reports. Any family other than AF_INET
// takes the IPv6 branch.
int bound_socket(int family, int type, const char* address) {
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a.sin6_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// Listening, established (both ends), UDP, over IPv4 and IPv6: all held by this process.
struct HeldSockets {
  // Member initializers run before the constructor body, so all four bound sockets exist before
  // listen and connect use them.
  int listen4 = bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1");
  int listen6 = bound_socket(AF_INET6, SOCK_STREAM, "::1");
  int udp4 = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1");
  int udp6 = bound_socket(AF_INET6, SOCK_DGRAM, "::1");
  // client and server stay -1 until the constructor connects them, so ok() fails if that step
  // never happens.
  int client = -1, server = -1;
  HeldSockets() {
    listen(listen4, 4);
    listen(listen6, 4);
    // The client connects over loopback to listen4's port, and accept4 takes the queued connection
    // as the server end. The process then holds 2 LISTEN, 2 ESTABLISHED and 2 UDP sockets, six in
    // all.
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_of(listen4)));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept4(listen4, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~HeldSockets() {
    // Closes all six descriptors. A -1 left by a failed setup only makes close fail with EBADF.
    for (int fd : {listen4, listen6, udp4, udp6, client, server}) close(fd);
  }
  // Each test asserts this first, so a failed setup stops the test instead of comparing ss against
  // partial state.
  bool ok() const { return listen4 >= 0 && listen6 >= 0 && udp4 >= 0 && udp6 >= 0 && client >= 0 && server >= 0; }
};

// Puts the vela-telemetry binary path in front of the arguments and runs it with argv0 set to
// vela-doctor. The logger folder variable points at the test's temporary folder, so logs land
// there.
testkit::RunResult doctor(std::vector<std::string> args, const testkit::TempDir& logs) {
  args.insert(args.begin(), testkit::bin("vela-telemetry").string());
  testkit::RunOptions options;
  options.argv0 = "vela-doctor";
  options.env["VELA_TELEMETRY_LOGGER_DIR"] = logs.path().string();
  return testkit::run(args, options);
}

// Each test gets fresh sockets and a fresh log folder. The -p pid filter keeps the output to this
// test process's own sockets.
class Connections : public ::testing::Test {
 protected:
  testkit::TempDir logs{"doctor-system"};
  HeldSockets held;
  const std::string pid = std::to_string(getpid());

  // Runs connections as JSON with -p plus any extra filters, expects exit 0, and returns the
  // parsed document whose statuses object the cases compare.
  json statuses(std::vector<std::string> filters) {
    std::vector<std::string> args = {"system", "connections", "--format", "json", "-p", pid};
    args.insert(args.end(), filters.begin(), filters.end());
    auto r = doctor(args, logs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
};

TEST_F(Connections, DetailsMatchSsForEverySocketOfTheProcess) {
  ASSERT_TRUE(held.ok());
  auto r = doctor({"system", "connections", "--verbose", "--format", "json", "-p", pid}, logs);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // -tanup lists TCP and UDP sockets in every state, with numeric ports and the owning process.
  auto ss = testkit::run({"/usr/bin/ss", "-tanup"});
  ASSERT_EQ(ss.exit_code, 0) << ss.err;

  // ss: "tcp LISTEN 0 4 127.0.0.1:40000 0.0.0.0:* users:(("name",pid=1,fd=5))" -> fd, local port, state.
  const std::map<std::string, std::string> state_names = {
      {"LISTEN", "LISTEN"}, {"ESTAB", "ESTABLISHED"}, {"UNCONN", "NONE"}};
  // Holds "fd port state" triples built from ss, so they can be compared as sets with ours, built
  // from the doctor's JSON.
  std::set<std::string> theirs;
  for (const auto& line : testkit::lines(ss.out)) {
    // Only lines whose users field contains pid=<pid>,fd= belong to this process.
    const auto at = line.find("pid=" + pid + ",fd=");
    if (at == std::string::npos) continue;
    std::istringstream in(line);
    std::string netid, state, rq, sq, local, peer;
    in >> netid >> state >> rq >> sq >> local >> peer;
    // The fd starts after "pid=" + pid + ",fd=", which is pid.size() + 8 characters, and ends at
    // the next ')'. For pid 1, "pid=1,fd=5))" gives "5".
    const std::string fd = line.substr(at + pid.size() + 8, line.find(')', at) - at - pid.size() - 8);
    // The port is the text after the last colon, so an IPv6 "[::1]:40001" still gives "40001".
    // UNCONN (UDP) maps to the doctor's NONE, and at() throws on any state the map lacks.
    theirs.insert(fd + " " + local.substr(local.rfind(':') + 1) + " " + state_names.at(state));
  }
  std::set<std::string> ours;
  const json doc = json::parse(r.out);
  for (const auto& c : doc.at("connections")) {
    EXPECT_EQ(c.at("pid"), pid);
    ours.insert(c.at("fd").get<std::string>() + " " + c.at("laddr_port").get<std::string>() + " " +
                c.at("status").get<std::string>());
  }
  EXPECT_EQ(ours, theirs) << r.out << "\n" << ss.out;
  // Six sockets: two listening, both ends of the one connection, and two UDP.
  EXPECT_EQ(ours.size(), 6u);
  // UDP sockets have state NONE, so they are not counted in statuses; only the four TCP sockets
  // appear.
  EXPECT_EQ(doc.at("statuses"), json::parse(R"({"LISTEN": 2, "ESTABLISHED": 2})"));

  // The listening end has no remote address; the client end names the server's port.
  for (const auto& c : doc.at("connections")) {
    // fd values are compared as strings because the JSON carries them as text.
    if (c.at("fd") == std::to_string(held.listen6)) {
      EXPECT_EQ(c.at("laddr_ip"), "::1");
      EXPECT_EQ(c.at("raddr_ip"), "NONE");
      EXPECT_EQ(c.at("raddr_port"), "NONE");
    }
    if (c.at("fd") == std::to_string(held.client)) {
      EXPECT_EQ(c.at("raddr_ip"), "127.0.0.1");
      EXPECT_EQ(c.at("raddr_port"), std::to_string(port_of(held.listen4)));
    }
  }
}

// Each case pairs filter arguments with the expected statuses. "-li ::1" matches only listen6, and
// "-ri NONE" matches both listening sockets because they have no peer.
TEST_F(Connections, FiltersMustEqualTheRecordText) {
  ASSERT_TRUE(held.ok());
  struct Case {
    std::vector<std::string> filters;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{}, R"({"LISTEN": 2, "ESTABLISHED": 2})"},
      {{"-s", "LISTEN"}, R"({"LISTEN": 2})"},
      {{"-li", "::1"}, R"({"LISTEN": 1})"},
      {{"-lp", std::to_string(port_of(held.udp4))}, R"({})"},  // UDP has no state: never counted
      {{"-rp", "1"}, R"({})"},
      {{"-ri", "NONE", "-s", "LISTEN"}, R"({"LISTEN": 2})"},
      {{"-s", "listen"}, R"({})"},  // exact text
  };
  for (const auto& c : cases) {
    // On failure, names the filter list that produced the mismatch.
    SCOPED_TRACE(testing::PrintToString(c.filters));
    EXPECT_EQ(statuses(c.filters).at("statuses"), json::parse(c.expected));
  }
}

TEST_F(Connections, TableShowsStatesAndDetailsOnlyWhenVerbose) {
  ASSERT_TRUE(held.ok());
  // Without -v, the output starts with the States table, has the LISTEN count row, and has no
  // Details section.
  auto plain = doctor({"system", "connections", "-p", pid, "-s", "LISTEN"}, logs);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.rfind("Connections - States:\n", 0), 0u) << plain.out;
  EXPECT_NE(plain.out.find("| LISTEN | 2 |"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("Connections - Details:"), std::string::npos);
  // Filtering on udp6's port with -v shows a Details section whose state cell is NONE.
  auto verbose = doctor({"system", "connections", "-p", pid, "-lp", std::to_string(port_of(held.udp6)), "-v"}, logs);
  EXPECT_NE(verbose.out.find("Connections - Details:"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("|  NONE  |\n"), std::string::npos) << verbose.out;  // UDP: no state
}

// A forked child drops to uid and gid 65534 and calls system_connections in-process against a tcp
// table with no permissions. Its stdout goes to out.txt, which is checked for the refusal message
// and exit code 1.
TEST(ConnectionsRefused, ReportedWithStatusOne) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  testkit::TempDir dir("doctor-refused");
  // The folders stay 0755 so the dropped user can reach the table. Only the table itself is
  // unreadable.
  fs::permissions(dir.path(), fs::perms(0755));
  const auto table = dir.write("proc/net/tcp", "  sl  local_address\n");
  fs::permissions(dir / "proc", fs::perms(0755));
  fs::permissions(dir / "proc/net", fs::perms(0755));
  fs::permissions(table, fs::perms::none);
  const auto out = dir / "out.txt";
  pid_t child = fork();
  if (child == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(fd, 1);
    // The group ids change first, because after setresuid the child no longer has the privilege to
    // change them. Exit 90 marks a failed drop, distinct from the expected 1.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(90);
    SystemConnectionsOptions options;
    options.roots.proc = dir / "proc";
    try {
      system_connections(options);
    } catch (const utils::ExitRequest& request) {
      // _exit skips stdio flushing, so without this flush the message would never reach out.txt.
      fflush(stdout);
      _exit(request.code);
    } catch (...) {
      // Exit 91 marks any other exception, and exit 0 marks a normal return, so neither can pass
      // for the expected 1.
      _exit(91);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testkit::read_file(out), "Cannot read nework connections (requires root access)\n");
}

// ps is replaced by a program double under dir/bin. Spawned children are recorded so that TearDown
// can kill them.
class TopProcesses : public ::testing::Test {
 protected:
  testkit::TempDir dir{"doctor-ps"};
  testkit::ProgramDouble ps{dir / "bin", "ps"};
  std::vector<pid_t> children;

  // Spawns sleep through PATH, then polls /proc/<pid>/cmdline up to 500 times at 10 ms (about 5 s)
  // until the argument shows up. This means exec has replaced the child, so name and cmdline read
  // as sleep. Distinct second counts tell the processes apart.
  pid_t start(const std::string& seconds) {
    pid_t pid = -1;
    std::vector<std::string> argv = {"sleep", seconds};
    char* args[] = {argv[0].data(), argv[1].data(), nullptr};
    posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ);
    children.push_back(pid);
    for (int i = 0; i < 500; ++i) {
      if (testkit::read_file("/proc/" + std::to_string(pid) + "/cmdline").find(seconds) != std::string::npos) break;
      usleep(10000);
    }
    return pid;
  }
  // SIGKILL followed by waitpid reaps each child, so no stray sleep or zombie outlives the test.
  void TearDown() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Calls system_process in-process under captured stdout. The fflush makes sure buffered output
  // is in the capture.
  std::string run(int number, const std::string& format) {
    SystemProcessOptions options;
    options.number = number;
    options.format = format;
    options.ps = ps.path();
    testing::internal::CaptureStdout();
    system_process(options);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// The double answers only this exact argv. Its lines arrive as b 9.5, a 12.3, c 1.0, d 0.5.
// Compared as numbers, 12.3 ranks above 9.5, whereas as text "9.5" would win. The number 3 cuts d.
TEST_F(TopProcesses, PsLinesRankedAsNumbersAndCutToTheNumber) {
  const pid_t a = start("3001"), b = start("3002"), c = start("3003"), d = start("3004");
  auto line = [](pid_t pid, const char* mem, const char* cpu) {
    return "  " + std::to_string(pid) + "  " + mem + "   " + cpu + "\n";
  };
  ps.on({"-eo", "pid,%mem,%cpu", "--sort=-%mem,%cpu"},
        {.standard_output = "    PID %MEM %CPU\n" + line(b, "9.5", "7.0") + line(a, "12.3", "0.5") +
                            line(c, "1.0", "20.0") + line(d, "0.5", "99.0")});
  const json list = json::parse(run(3, "json"));
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0].at("pid"), a);  // 12.3 above 9.5
  EXPECT_EQ(list[1].at("pid"), b);
  EXPECT_EQ(list[2].at("pid"), c);
  EXPECT_EQ(list[0].at("memory_percent"), "12.3");
  EXPECT_EQ(list[0].at("cpu_percent"), "0.5");
  EXPECT_EQ(list[0].at("name"), "sleep");
  EXPECT_EQ(list[0].at("cmdline_start"), "sleep 3001");
  // The user is checked only when running as root; otherwise the field is compared with itself.
  EXPECT_EQ(list[0].at("user"), getuid() == 0 ? "root" : list[0].at("user"));
  EXPECT_EQ(list[0].at("open_conns"), 0);
  EXPECT_TRUE(list[0].at("rss").is_string());

  const std::string table = run(2, "table");
  EXPECT_EQ(table.rfind("Top 2 Memory/CPU consumer processes:\n", 0), 0u) << table;
  // Rows by CPU share as numbers: 7.0 above 0.5; the third line of ps is beyond the number.
  EXPECT_LT(table.find(std::to_string(b)), table.find(std::to_string(a))) << table;
  EXPECT_EQ(table.find(std::to_string(c)), std::string::npos) << table;
  // Four entries: the program itself plus the three arguments given to ps.on.
  EXPECT_EQ(ps.calls().at(0).argv.size(), 4u);
}

// When ps fails, JSON gives an empty list, while the table still prints its heading and column
// names. A negative number throws.
TEST_F(TopProcesses, FailingPsOrZeroGiveAnEmptyList) {
  ps.otherwise({.standard_error = "ps: broken\n", .exit_status = 1});
  EXPECT_EQ(run(5, "json"), "[]\n");
  const std::string table = run(5, "table");
  EXPECT_EQ(table.rfind("Top 5 Memory/CPU consumer processes:\n", 0), 0u) << table;
  EXPECT_NE(table.find("Open Connections"), std::string::npos);
  EXPECT_THROW(run(-1, "json"), std::invalid_argument);
  // The throw skipped the GetCapturedStdout inside run(-1), so this call ends that capture before
  // another can start.
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace vela::doctor

namespace vela::doctor {
namespace {

TEST(SystemMetrics, JsonLeavesZeroCountsOutTablesShowThemAndVerboseAddsSections) {
  testkit::TempDir logs("doctor-metrics");
  auto json_run = doctor({"system", "metrics", "--format", "json"}, logs);
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  const json doc = json::parse(json_run.out);
  // No socket is ever in the CLOSED state on Linux: its count is zero and so left out.
  EXPECT_FALSE(doc.at("network").value("connections", json::object()).contains("CLOSED")) << doc;
  EXPECT_FALSE(doc.at("cpu").contains("stats"));
  EXPECT_TRUE(doc.at("timestamp").is_string());

  auto table = doctor({"system", "metrics"}, logs);
  ASSERT_EQ(table.exit_code, 0) << table.err;
  std::vector<std::string> headings;
  // Headings are lines ending in ':'. Without -v there are exactly these eight, in this order.
  for (const auto& line : testkit::lines(table.out))
    if (!line.empty() && line.back() == ':') headings.push_back(line);
  EXPECT_EQ(headings, (std::vector<std::string>{"Disk - Partitions:", "Disk - Top largest folders in /var/log:",
                                                "Network - Connections:", "Memory - Virtual memory:",
                                                "Memory - Swap memory:", "CPU - Count:", "CPU - Times:",
                                                "CPU - Load AVG:"}))
      << table.out;
  bool closed_row = false;  // "| CLOSED | 0 |" whatever the column widths
  for (auto line : testkit::lines(table.out)) {
    // Removing spaces lets the row match whatever padding the columns get.
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    closed_row = closed_row || line == "|CLOSED|0|";
  }
  EXPECT_TRUE(closed_row) << table.out;

  auto verbose = doctor({"system", "metrics", "-v"}, logs);
  // Each verbose heading must stand on a line of its own.
  for (const char* heading : {"Disk - I/O:", "Network - I/O:", "CPU - Stats:", "CPU - Frequency:"})
    EXPECT_NE(verbose.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
}

}  // namespace
}  // namespace vela::doctor
