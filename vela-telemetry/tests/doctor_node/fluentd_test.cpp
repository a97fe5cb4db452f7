// The logging agent doctor against real agent processes at the product's fixed binary path (a
// tmpfs over /opt in the node's private mount namespace), buffers on disk, a systemctl double
// and the ingestion API on loopback.
#include "doctor/fluentd.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "node.hpp"
#include "testkit/program_double.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using vela::doctor::FluentdSources;

// The agent's fixed binary path. AgentInstall places a copy of bash there.
const fs::path kRuby = "/opt/vela-logging-agent/bin/ruby";

// Polls until the condition holds (at most 5 s).
template <class F>
bool eventually(F condition) {
  // Returns as soon as the condition holds, and false after the last of 500 waits of 10 ms.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    ::usleep(10000);
  }
  return false;
}

// A process started from argv in a process group of its own, ended (SIGKILL to the group, so the
// shell's `sleep` goes too and holds no inherited pipe open) and reaped with the object.
class Process {
 public:
  // The child moves into its own process group (pgid = its pid) before exec, so the destructor's
  // kill(-pid) reaches its children too. execv does no PATH search, so argv[0] must be an absolute
  // path. Exit 127 means the exec failed.
  explicit Process(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  // The group first and then the process itself. waitpid reaps it so no zombie is left over.
  ~Process() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The product agent's binary: a copy of bash, so its processes carry the fixed path as their
// first word and any arguments after a script that keeps them alive.
struct AgentInstall {
  // Mounted when the member is built, before the constructor body copies bash into it.
  node::Tmpfs opt{"/opt"};
  AgentInstall() {
    fs::create_directories(kRuby.parent_path());
    // The copy's file name is "ruby", so ps shows that as its comm.
    fs::copy_file("/bin/bash", kRuby);
  }
  // `extra` becomes $0 of the script and stays on the command line. The trailing ":" leaves a
  // command after sleep, so bash waits instead of replacing itself with sleep and keeps the fixed
  // path as its first word.
  static std::vector<std::string> agent(const std::string& extra) { return {kRuby, "-c", "sleep 300; :", extra}; }
};

struct Agent {
  testkit::TempDir dir;
  FluentdSources sources;
  explicit Agent(bool installed = true, const std::string& config = "# CONFIGURED BY SALT\n") {
    // A copy of the product flavour with its marker, config and log folder moved into the temp
    // dir.
    vela::doctor::AgentFlavour product = vela::doctor::PRODUCT_AGENT;
    product.marker = dir / "etc";
    product.config_file = dir / "etc/vela-logging-agent.conf";
    product.log_folder = dir / "log";
    // Without this file there is no config; the "CONFIGURED BY SALT" line is what marks it as
    // configured by Salt.
    if (installed) dir.write("etc/vela-logging-agent.conf", config);
    fs::create_directories(dir / "log");
    sources.flavours = {product};
    // The check treats metering as configured when this file exists (793).
    sources.metering_marker = dir / "generate_heartbeats.ini";
    // The agent dir points into the temp dir, and the other network sources point at a nonexistent
    // "none" path.
    sources.network.logging_agent_dirs = {dir / "agent"};
    sources.network.request_signer_config = dir / "none";
    sources.network.tethra.v2_config = dir / "none";
    sources.network.tethra.skyhop_config = dir / "none";
    sources.network.tethra.system = {dir / "none", dir / "none", dir / "none", dir / "certs"};
    sources.network.resolv_conf = dir / "none";
    sources.network.log_folder = dir / "none";
  }
};

// `field=` suppresses ps's header. Leading spaces are stripped and the first word is kept, so "
// 1234\n" gives "1234".
std::string ps_field(pid_t pid, const std::string& field) {
  auto r = testkit::run({node::tool("ps"), "-p", std::to_string(pid), "-o", field + "="});
  std::string text = r.out;
  text.erase(0, text.find_first_not_of(' '));
  return text.substr(0, text.find_first_of(" \n"));
}

// An independent sum of regular file sizes. find does not follow symbolic links by default, and
// -type f leaves out the links themselves.
std::uint64_t find_sum(const fs::path& folder) {
  auto r = testkit::run({node::tool("find"), folder.string(), "-type", "f", "-printf", "%s\\n"});
  std::uint64_t sum = 0;
  for (const auto& line : testkit::lines(r.out)) sum += std::stoull(line);
  return sum;
}

TEST(FluentdStatus, ProcessesAgainstPsAndBuffersAgainstFind) {
  NODE_REQUIRED();
  testkit::TempDir logs;
  vela::utils::setup_logger({.directory = logs.path(), .console = false});
  node::NameService names({}, {});
  AgentInstall install;
  Agent a;
  // Buffers of 1000 and 2345 bytes (one nested two levels down), 10 bytes of metering, 500 bytes
  // under "pos", and a 100000-byte file reachable only through links.
  a.dir.write("log/buffer/one.log", std::string(1000, 'x'));
  a.dir.write("log/buffer/deep/er/two.log", std::string(2345, 'y'));
  a.dir.write("log/metering_ingestra/chunk", std::string(10, 'z'));
  a.dir.write("log/pos/positions", std::string(500, 'p'));
  a.dir.write("outside/big", std::string(100000, 'b'));
  fs::create_symlink(a.dir / "outside/big", a.dir / "log/buffer/link-to-big");
  fs::create_directory_symlink(a.dir / "outside", a.dir / "log/linked-folder");
  // A file directly in the log folder, not a buffer folder.
  a.dir.write("log/agent.log", "a file, not a buffer");

  Process supervisor(AgentInstall::agent("--config=/etc/x"));
  Process worker1(AgentInstall::agent("--under-supervisor"));
  Process worker2(AgentInstall::agent("--under-supervisor"));
  // Its first word is /bin/bash, so it must not count as an agent process.
  Process other({"/bin/bash", "-c", "sleep 300; :", kRuby.string()});  // names the binary, but not first
  for (pid_t pid : {supervisor.pid(), worker1.pid(), worker2.pid(), other.pid()})
    ASSERT_TRUE(eventually([&] { return ps_field(pid, "comm") == "ruby" || ps_field(pid, "comm") == "bash"; }));

  vela::doctor::FluentdStatusOptions o;
  o.format = "json";
  o.silenced = true;
  o.ingestra_url = "";
  o.sources = a.sources;
  const Json status = vela::doctor::fluentd_status(o);

  // `Json` is nlohmann::ordered_json, which keeps insertion order, so the check's key order can be
  // compared.
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "loggingServiceName", "loggingServiceStates",
                                            "saltConfigured", "networkDetails", "processes", "buffers"}));
  EXPECT_EQ(status["loggingServiceStates"], Json::parse(R"([{"name": "vela-logging-agent", "status": "OK"}])"));
  EXPECT_EQ(status["saltConfigured"], "OK");

  const std::map<pid_t, std::string> expected_names = {
      {supervisor.pid(), "Supervisor"}, {worker1.pid(), "Agent #1"}, {worker2.pid(), "Agent #2"}};
  // Exactly the supervisor and two workers; the "other" process is not counted.
  ASSERT_EQ(status["processes"].size(), 3u) << status.dump();
  for (const auto& p : status["processes"]) {
    const pid_t pid = p["pid"].get<pid_t>();
    ASSERT_TRUE(expected_names.count(pid)) << p.dump();
    EXPECT_EQ(p["name"], expected_names.at(pid));
    EXPECT_EQ(p["supervisor"], pid == supervisor.pid());
    // Compared as ps prints it, as a string.
    EXPECT_EQ(p["memory_percent"], ps_field(pid, "%mem"));
    // ps reports rss and vsz in KiB, and the check reports bytes: an rss of 3000 gives 3072000.
    EXPECT_EQ(p["rss"].get<std::uint64_t>(), std::stoull(ps_field(pid, "rss")) * 1024);
    EXPECT_EQ(p["vms"].get<std::uint64_t>(), std::stoull(ps_field(pid, "vsz")) * 1024);
    std::vector<std::string> order;
    for (const auto& item : p.items()) order.push_back(item.key());
    EXPECT_EQ(order, (std::vector<std::string>{"pid", "memory_percent", "cpu_percent", "vms", "rss",
                                               "number_of_open_files", "supervisor", "name"}));
  }
  // Regular files only, links not followed, "pos" and linked folders left out.
  const Json expected_buffers = {{"buffer", 1000 + 2345}, {"metering_ingestra", 10}};
  // 1000 + 2345 = 3345 for "buffer"; "pos", the linked folder, the link and agent.log add nothing.
  EXPECT_EQ(status["buffers"], expected_buffers);
  fs::remove(a.dir / "log/buffer/link-to-big");
  EXPECT_EQ(find_sum(a.dir / "log/buffer"), 1000u + 2345u);
}

TEST(FluentdStatus, NoAgentPrintsNothingInJson) {
  NODE_REQUIRED();
  testkit::TempDir logs;
  vela::utils::setup_logger({.directory = logs.path()});
  Agent a(false);
  vela::doctor::FluentdStatusOptions o;
  o.format = "json";
  o.sources = a.sources;
  // Removes the flavour's marker, so no agent is detected.
  fs::remove_all(a.dir / "etc");
  testing::internal::CaptureStdout();
  const Json status = vela::doctor::fluentd_status(o);
  // With no agent, JSON mode prints nothing and returns only the timestamp.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(status.size(), 1u);
  EXPECT_TRUE(status.contains("timestamp"));
}

TEST(FluentdDoctor, RepairsByTheRules) {
  NODE_REQUIRED();
  testkit::TempDir logs;
  vela::utils::setup_logger({.directory = logs.path(), .console = false});
  node::NameService names({}, {});
  AgentInstall install;
  fixtures::CleanEnvironment clean;
  // Ingestra answers 403 to everything. The cases with ingestra_up still count it as reachable, so
  // any HTTP answer will do.
  fixtures::Server ingestra;
  ingestra.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  ingestra.start();
  // A URL on a port nothing listens on stands for an unreachable API.
  const std::string closed = "http://127.0.0.1:" + std::to_string(fixtures::closed_port());

  struct Case {
    std::string name;
    bool agent_running, metering_configured, metering_running;
    bool salt = true;
    std::uint64_t metering_buffer = 0;
    bool ingestra_up = true;
    int exit_code;
    std::string message;
    std::vector<std::string> systemctl;  // the one expected call, or none
    std::string log_line;
  };
  // 10485760 is 10 × 1024 × 1024. Exactly this size triggers a restart (reported as 10.0 MB),
  // while one byte less does not, so the comparison includes the limit.
  const std::uint64_t limit = 10485760;
  // Fields are positional in declaration order: name, agent, metering configured, metering
  // running, salt, metering buffer, ingestra up, exit code, message, systemctl call, log line.
  const Case cases[] = {
      {"all well", true, false, false, true, 100, true, 0, "", {}, "Metering buffer size check (limit: 10 MB)... "},
      {"agent stopped, no metering: started", false, false, false, true, 0, true, 0, "",
       {"start", "vela-logging-agent"}, "Starting vela-logging-agent ..."},
      {"agent and metering stopped: exit 1, nothing started", false, true, false, true, 0, true, 1,
       "Please configure and start metering heartbeat process properly. Exiting ...", {},
       "Metering agent service status ... "},
      {"buffer at the limit, API reachable: restarted", true, true, true, true, limit, true, 0, "",
       {"restart", "vela-logging-agent"}, "Metering buffer size is too large (10.0 MB, limit: 10 MB)"},
      {"buffer one byte below the limit", true, true, true, true, limit - 1, true, 0, "", {},
       "Metering buffer size check (limit: 10 MB)... "},
      {"buffer too large, API down: no restart", true, true, true, true, limit, false, 0, "", {},
       "Metering buffer size is too large, but Ingestra API is also not accessible, fix that one first."},
      {"not configured by Salt: nothing more", false, false, false, false, 0, true, 0, "", {},
       "Logging agent configured by Salt ... "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a(true, c.salt ? "# CONFIGURED BY SALT\n" : "# by hand\n");
    if (c.metering_configured) a.dir.write("generate_heartbeats.ini", "");
    if (c.metering_buffer) {
      fs::create_directories(a.dir / "log/metering_ingestra");
      // Grows an empty file to the exact size the case needs.
      std::filesystem::resize_file(a.dir.write("log/metering_ingestra/buffer.log", ""), c.metering_buffer);
    }
    testkit::ProgramDouble systemctl(a.dir / "bin", "systemctl");
    // Every systemctl call succeeds with no output; only the recorded calls are checked.
    systemctl.otherwise({});
    const auto old_path = vela::utils::process_env::get("PATH").value_or("");
    // troubleshoot runs in this process, so the double is found through this process's PATH. The
    // old value is restored right after the call.
    vela::utils::process_env::set("PATH", systemctl.path_with_double_first());
    std::optional<Process> agent, metering;
    if (c.agent_running) agent.emplace(AgentInstall::agent("--under-supervisor"));
    // A bash process with "metering-heartbeat" on its command line, so ps shows comm "bash".
    if (c.metering_running) metering.emplace(std::vector<std::string>{"/bin/bash", "-c", "sleep 300; :", "metering-heartbeat"});
    if (agent) {
      ASSERT_TRUE(eventually([&] { return ps_field(agent->pid(), "comm") == "ruby"; }));
    }
    if (metering) {
      ASSERT_TRUE(eventually([&] { return ps_field(metering->pid(), "comm") == "bash"; }));
    }

    vela::doctor::FluentdDoctorOptions o;
    // The live fixture server or the closed port, depending on the case.
    o.ingestra_url = c.ingestra_up ? ingestra.url("/") : closed;
    o.sources = a.sources;
    const auto [code, message] = vela::doctor::troubleshoot(o);
    vela::utils::process_env::set("PATH", old_path);
    EXPECT_EQ(code, c.exit_code);
    EXPECT_EQ(message, c.message);
    const auto calls = systemctl.calls();
    if (c.systemctl.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      // argv[0] is the double's own path, so only the arguments are compared.
      EXPECT_EQ(std::vector<std::string>(calls[0].argv.begin() + 1, calls[0].argv.end()), c.systemctl);
    }
    EXPECT_THAT(testkit::read_file(logs / "vela-telemetry.log"), testing::HasSubstr(c.log_line));
  }
}

}  // namespace
