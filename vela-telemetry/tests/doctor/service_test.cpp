// The service check against real processes and the real `ps aux | grep` it stands for.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "doctor/service.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

// posix_spawnp needs an environment to pass on, and the child gets the test's own.
extern char** environ;

namespace vela::doctor {
namespace {

namespace fs = std::filesystem;

// A process started for the test, killed with what it started and reaped when the test ends.
class Child {
 public:
  // Waits until the child runs the program: its command line shows `needle`.
  Child(std::vector<std::string> argv, const std::string& needle) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // a group of its own, ended as one
    // Group id 0 makes the child the leader of a new group whose id is its pid, which is why the
    // destructor signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    // On a failed spawn pid_ becomes -1, so the wait loop and the destructor do nothing.
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    // Polls up to 500 times at 10 ms, about 5 s in all. Right after the spawn the command line can
    // still be the parent's, and a check run then would see no match.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (testkit::read_file("/proc/" + std::to_string(pid_) + "/cmdline").find(needle) != std::string::npos) break;
      usleep(10000);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    // SIGKILL to the whole group ends sh and the sleep it started; waitpid then reaps sh.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// A word no other process on the machine holds.
std::string unique_token() {
  std::random_device random;
  // A random number below a million, joined with this process's pid.
  return "svc" + std::to_string(random() % 1000000) + "x" + std::to_string(getpid());
}

// What the shell pipeline the check replaces says: 0 when a line matches.
int ps_aux_grep(const std::string& pattern) {
  // The pattern goes in as $1, so the shell never parses it, and -- keeps a pattern that starts
  // with - from being read as an option. grep exits 0 on a match, 1 on none and 2 on a bad
  // expression.
  auto r = testkit::run({"/bin/sh", "-c",
                         "ps aux | grep -v grep | grep -v vela-telemetry | grep -v vela-doctor | grep -- \"$1\" >/dev/null",
                         "sh", pattern});
  return r.exit_code;
}

TEST(ServiceCheck, AgreesWithPsAuxGrepOnATableOfNames) {
  const std::string tok = unique_token();
  // The token sits in sh's argument after the sleep, so it shows in ps while the sleep runs; the :
  // command is never reached before the kill.
  Child agent({"sh", "-c", "sleep 3001; : " + tok + "-qm-agent"}, tok);
  Child spaced({"sh", "-c", "sleep 3002; : " + tok + "-with blanks"}, tok);
  DoctorService service("json");
  const std::string user = getuid() == 0 ? "root" : std::to_string(getuid());
  // The ^user row expects ps to print root in the user column, so runs as any other user are
  // skipped; the children are still killed by their destructors.
  if (getuid() != 0) GTEST_SKIP() << "the user column row is written for root";
  struct Case {
    std::string pattern;
    bool running;
  };
  // Each pattern is read as a basic regular expression and searched anywhere in the whole ps line.
  const std::vector<Case> cases = {
      {tok + "-qm-agent", true},
      {tok + "-qm", true},                    // part of a word
      {tok + "-q.-ag*ent", true},             // basic expression: . and *
      {tok + "-[pq]m-agent", true},           // bracket expression
      {tok + "-qm+agent", false},             // + is literal in a basic expression
      {tok + "-qm\\|nothing", true},          // GNU alternation in a basic expression
      {tok + "-with blanks", true},           // the whole command line is searched
      {"^" + user + " .*" + tok + "-qm-agent", true},  // the user column is part of the line
      {tok + "-missing", false},
      {tok + "-qm-agent;true", false},        // no shell: the text is the pattern
      {tok + "[", false},                     // not an expression: grep fails too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const int theirs = ps_aux_grep(c.pattern);
    const std::string ours = service.get_service_report_by_name(c.pattern);
    // Both the shell pipeline and the service must give the expected verdict. An invalid
    // expression such as tok[ makes grep exit 2, which counts as not running.
    EXPECT_EQ(theirs == 0, c.running) << "ps aux | grep says " << theirs;
    EXPECT_EQ(ours, c.running ? "OK" : "NOK");
  }
}

TEST(ServiceCheck, ListsSkipEmptyNamesThatWouldMatchEverything) {
  const std::string tok = unique_token();
  Child agent({"sh", "-c", "sleep 3001; : " + tok + "-a"}, tok);
  DoctorService service("JSON");
  using Report = std::vector<std::pair<std::string, std::string>>;
  // Empty items between or after commas are dropped, since an empty pattern would match any line.
  // Only tok-a and tok-b are checked, and ",," gives an empty report.
  EXPECT_EQ(service.get_service_report_by_list(tok + "-a,," + tok + "-b,"),
            (Report{{tok + "-a", "OK"}, {tok + "-b", "NOK"}}));
  EXPECT_EQ(service.get_service_report_by_list(",,"), Report{});
}

TEST(ServiceCheck, OwnProcessAndTheCheckersLinesNeverCount) {
  // This test program's command line holds the test name; a checker never finds itself.
  DoctorService service("json");
  EXPECT_EQ(service.get_service_report_by_name("OwnProcessAndTheCheckersLinesNeverCount"), "NOK");
  const std::string tok = unique_token();
  // A process whose command line holds vela-doctor is left out, as the checker is, so even the
  // token is not found.
  Child lookalike({"sh", "-c", "sleep 3001; : vela-doctor " + tok}, tok);
  EXPECT_EQ(service.get_service_report_by_name(tok), "NOK");
}

class Collect : public ::testing::Test {
 protected:
  testkit::TempDir dir{"doctor-service"};
  // Every path points into the temporary folder, so each marker is absent until a test creates it
  // and no service is found running.
  ServiceCheckSettings settings() const {
    ServiceCheckSettings s;
    s.roots.proc = dir / "no-proc";  // listing fails: nothing runs
    s.salt_master_marker = dir / "srv-salt";
    s.qm_server_marker = dir / "qm.settings";
    s.knox_marker = dir / "knox";
    s.log_folder = dir / "log";
    s.host_name = "worker1.example.com";
    return s;
  }
  // Checks that each entry is NOK, since nothing runs, and returns the names in their order.
  static std::vector<std::string> names(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) {
      EXPECT_EQ(entry.at("status"), "NOK") << entry;
      out.push_back(entry.at("name"));
    }
    return out;
  }
};

TEST_F(Collect, DefaultGroupsFollowMarkersAndHostName) {
  using Names = std::vector<std::string>;
  {
    // Without markers there are six infra services and qm-agent alone, with no freeipa group and
    // no services key when no names are given.
    auto doc = nlohmann::json::parse(DoctorService("json", false, settings()).collect(std::nullopt));
    EXPECT_EQ(names(doc.at("infraServices")), (Names{"nginx", "sshd", "sssd", "salt-bootstrap", "salt-minion", "vela-logging-agent"}));
    EXPECT_EQ(names(doc.at("qmServices")), Names{"qm-agent"});
    EXPECT_FALSE(doc.contains("freeipaServices"));
    EXPECT_FALSE(doc.contains("services"));
    EXPECT_TRUE(doc.at("timestamp").is_string());
    EXPECT_FALSE(doc.at("velaTelemetryVersion").get<std::string>().empty());
  }
  fs::create_directories(dir / "srv-salt");
  testkit::write_file(dir / "qm.settings", "x");
  fs::create_directories(dir / "knox");
  {
    // An empty string counts as no list, so the groups are still checked. With the three markers
    // present, infra grows to eight entries ending in salt-master, and qm adds qm-server and knox.
    auto doc = nlohmann::json::parse(DoctorService("json", false, settings()).collect(""));
    EXPECT_EQ(names(doc.at("infraServices")).back(), "salt-master");
    EXPECT_EQ(names(doc.at("infraServices")).size(), 8u);
    EXPECT_EQ(names(doc.at("qmServices")), (Names{"qm-agent", "qm-server", "knox"}));
  }
  auto ipa = settings();
  // A host name like ipaserver0 swaps the qm group for the freeipa one, while infra stays.
  ipa.host_name = "ipaserver0.example.com";
  // The format name spelled in mixed case still yields JSON.
  auto doc = nlohmann::json::parse(DoctorService("Json", false, ipa).collect(std::nullopt));
  EXPECT_EQ(names(doc.at("freeipaServices")),
            (Names{"healthagent", "dirsrv", "tomcat", "kadmind", "named-pkcs11", "krb5kdc", "ipa-dnskeysyncd", "ipa-custodia"}));
  EXPECT_FALSE(doc.contains("qmServices"));
  EXPECT_TRUE(doc.contains("infraServices"));
}

TEST_F(Collect, NamedServicesOnlyAndTheStatusFileHoldsTheDocument) {
  fs::create_directories(dir / "log");
  // run with named services prints the document and writes the same text, without the final
  // newline, to log/doctor/service_status.json under the log folder created above.
  DoctorService service("json", true, settings());
  testing::internal::CaptureStdout();
  service.run("a,,b");
  // Flushes so that everything written to stdout reaches the capture before it is read.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(names(doc.at("services")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc.size(), 3u) << out;  // services, timestamp, version: the groups were not checked
  EXPECT_EQ(testkit::read_file(dir / "log/doctor/service_status.json") + "\n", out);
}

TEST_F(Collect, TableModePrintsTablesAndReturnsNoLists) {
  testing::internal::CaptureStdout();
  // In table mode collect prints the report, and the JSON it returns has no services list.
  const std::string json = DoctorService("table", false, settings()).collect("one,two");
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nlohmann::json::parse(json).count("services"), 0u);
  // The host name in the start line and the [NOK] cells are wrapped in color escape codes.
  EXPECT_NE(out.find("[START service checks for node \033[95mworker1.example.com\033[0m]\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[START custom Service checks]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ServiceName"), std::string::npos);
  // "table" is the unframed layout; "pretty", below, draws +-- borders.
  EXPECT_EQ(out.find("+--"), std::string::npos) << "the table format is the plain layout";
  EXPECT_NE(out.find("two"), std::string::npos);
  EXPECT_NE(out.find("\033[91m[NOK]\033[0m"), std::string::npos);
  EXPECT_NE(out.find("[END service checks]\n"), std::string::npos);

  testing::internal::CaptureStdout();
  DoctorService("pretty", false, settings()).get_service_report_by_list("one");
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("+--"), std::string::npos) << "pretty is framed";
}

}  // namespace
}  // namespace vela::doctor
