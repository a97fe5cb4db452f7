// `doctor metering status`, `salt-healthcheck` and `reprocess` against real parts: the ingestion
// double (signatures checked), tinyproxy with basic auth, real processes for the services, a stat
// double, Salt doubles that write their output file, and a real shell for the remote cleanup text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>

#include "doctor/metering.hpp"
#include "e2e_support.hpp"
#include "ingestion_double.hpp"
#include "testkit/background_process.hpp"
#include "testkit/process.hpp"
#include "testkit/program_double.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tinyproxy.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/text_format.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A process that names a service in its command line and starts no child that could outlive it.
constexpr const char* kIdle = "import time; time.sleep(300)";
using ::testing::HasSubstr;
using ::testing::Not;

// Styled [OK] and [NOK] texts as the table shows them. The proxy password is searched for in every
// output to show it appears nowhere.
const std::string kOk = vela::utils::success_message("[OK]");
const std::string kNok = vela::utils::fail_message("[NOK]");
const std::string kProxyPassword = "s3cr3t-Pa55";

// Formats seconds in local time the way the table prints a first event date, so the expectations
// follow the machine's time zone.
std::string local_date(std::time_t seconds) {
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Writes the script and gives only its owner read, write and execute rights, enough to run it.
void write_executable(const fs::path& path, const std::string& text) {
  testkit::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// A node's metering files in a folder of the test: /etc and /var/log of the agent, the heartbeat
// configuration and files, the doctor's log folder, the node exporter's folder, and stat.
class MeteringStatus : public ::testing::Test {
 protected:
  // Removes proxy variables from the test process's environment, so only a proxy named in the
  // agent configuration can take part.
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                          "all_proxy"})
      ::unsetenv(v);
    // Logging goes into logs/, which log_file() reads back to check messages and the absence of
    // the password.
    fs::create_directories(dir / "logs");
    vela::utils::setup_logger({.directory = dir / "logs"});
    fs::create_directories(dir / "etc/vela-logging-agent");
    fs::create_directories(dir / "var-log/vela-logging-agent/pos");
    fs::create_directories(dir / "metrics");
    // Credentials with the test key id and seed. service() registers the same pair in the double,
    // so records signed with them verify.
    dir.write("cred.ini", "[ingestra]\ningestra_access_key_id = " + ingestra_test::kEdKeyId +
                              "\ningestra_access_secret_key = " + ingestra_test::kEdSeed + "\n");
    // The stat double answers only this call, and its number becomes systemBootTimestamp.
    stat.on({"-c", "%Z", "/proc/"}, {.standard_output = "1699990000\n"});
    // Every file and program the check reads is pointed into the test folder: heartbeats under
    // metering/, the no-proxy list in no-proxy.txt and the CA bundle from the test PKI.
    auto& s = options.sources;
    s.etc = dir / "etc";
    s.var_log = dir / "var-log";
    s.heartbeat_json_file = dir / "metering/heartbeats.json";
    s.heartbeat_conf = dir / "generate_heartbeats.ini";
    s.stat = stat.path();
    s.log_folder = dir / "logs";
    s.no_proxy_file = dir / "no-proxy.txt";
    s.system_paths.ca_bundle_candidates = {pki.ca_cert};
    s.system_paths.no_proxy_file = dir / "no-proxy.txt";
    options.metrics_folder = (dir / "metrics").string();
  }

  // The agent's metering output; `extra` lines follow the endpoint and credentials.
  void configure_agent(const std::string& extra, const std::string& endpoint = "") {
    // With no endpoint given, service() starts the ingestion double and its URL is written. Tests
    // that never configure the agent this way run without the double's threads.
    dir.write("etc/vela-logging-agent/ingestra_metering.conf",
              "endpoint \"" + (endpoint.empty() ? service().url() : endpoint) + "\"\nstream_name heartbeats\n" +
                  "credential_file " + (dir / "cred.ini").string() + "\n" + extra);
  }

  // Runs the check as the command does (in a child under the limit) and returns standard output.
  std::string run_status(const std::string& format) {
    // Captured output is ended before rethrowing, so the next capture in the same test can start.
    options.format = format;
    testing::internal::CaptureStdout();
    try {
      vela::doctor::metering_status(options);
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }

  std::string log_file() { return testkit::read_file(dir / "logs/vela-telemetry.log"); }

  // The double is started by the first test that asks for it. The check runs in a forked child,
  // as the command runs it; a child forked while the double's threads allocate can find the
  // sanitizer's allocator locked for good (the C library's allocator is made safe across fork,
  // the sanitizer's is not), so tests without the double fork a single-threaded process.
  ingestra_test::IngestionDouble& service() {
    // Started once, on first use, with the test key registered.
    if (!service_) {
      service_.emplace(pki);
      service_->add_ed25519_key(ingestra_test::kEdKeyId, ingestra_test::kEdSeed);
    }
    return *service_;
  }

  // Members are built in declaration order, so dir exists before stat places its program under
  // dir/bin.
  testkit::TempDir dir{"metering-status"};
  ingestra_test::TestPki pki;
  std::optional<ingestra_test::IngestionDouble> service_;
  testkit::ProgramDouble stat{dir / "bin", "stat"};
  vela::doctor::MeteringStatusOptions options;
};

// Count and first event over every heartbeat file: the sum, and the earliest first event.
TEST_F(MeteringStatus, HeartbeatFilesGiveTheSumAndTheEarliestFirstEvent) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name below metering/, content
    int count;
    std::optional<std::int64_t> first;
    std::vector<std::string> dates;  // "First event date" per file, in name order
  };
  // Timestamps are milliseconds that the check divides by 1000. 1700000000123 gives 1700000000,
  // and -1500 gives -1, which shows the division cuts toward zero.
  const std::string three = "{\"timestamp\": 1700000000123}\n{}\n{}\n";
  // Only the first line of each file is read for a timestamp, so a non-JSON first line gives NONE
  // even though the second line has one, while every line still counts. Digits in a string are
  // read as a number; other text is not.
  const std::vector<Case> cases = {
      {"three lines", {{"heartbeats.json", three}}, 3, 1700000000, {local_date(1700000000)}},
      {"empty", {{"heartbeats.json", ""}}, 0, std::nullopt, {"NONE"}},
      {"first line not JSON", {{"heartbeats.json", "junk\n{\"timestamp\": 1}\n"}}, 2, std::nullopt, {"NONE"}},
      {"negative timestamp", {{"heartbeats.json", "{\"timestamp\": -1500}\n"}}, 1, -1, {local_date(-1)}},
      {"timestamp as text", {{"heartbeats.json", "{\"timestamp\": \"1700000000999\"}\n"}}, 1, 1700000000,
       {local_date(1700000000)}},
      {"timestamp not a number", {{"heartbeats.json", "{\"timestamp\": \"soon\"}\n"}}, 1, std::nullopt, {"NONE"}},
      // The rotated file sorts after the live one and holds the older events: neither the last
      // file listed nor the live file alone tells the count or the first event.
      {"two rotated files",
       {{"heartbeats.json", "{\"timestamp\": 1700000500000}\n{}\n"}, {"heartbeats.json.1", three}},
       5,
       1700000000,
       {local_date(1700000500), local_date(1700000000)}},
      {"a rotated file without a timestamp",
       {{"heartbeats.json", "{\"timestamp\": 1700000500000}\n"}, {"heartbeats.json.1", "{}\n{}\n"}},
       3,
       1700000500,
       {local_date(1700000500), "NONE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied between cases so that files of an earlier case add nothing to the
    // count.
    fs::remove_all(dir / "metering");
    for (const auto& [name, content] : c.files) dir.write("metering/" + name, content);

    const Json document = Json::parse(run_status("json"));
    EXPECT_EQ(document["heartbeatEventCount"], c.count);
    // A missing first event is written as "0", and the timestamp is a string in the document.
    EXPECT_EQ(document["firstHeartbeatEventTimestamp"], std::to_string(c.first.value_or(0)));

    const std::string table = run_status("table");
    std::vector<vela::utils::TableRow> rows;
    // Expected table rows hold the full path, the number of newlines in the file and the case's
    // date, in the order of c.files.
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string content = testkit::read_file(dir / "metering" / c.files[i].first);
      rows.push_back({(dir / "metering" / c.files[i].first).string(),
                      static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n')), c.dates[i]});
    }
    EXPECT_THAT(table, HasSubstr("Heartbeat JSON file(s) info:\n" +
                                 vela::utils::format_table(rows, {"Filename", "Row count", "First event date"})));
  }
}

// Everything configured and running, the ingestion API behind tinyproxy with basic auth: the JSON
// document alone on standard output with every field, the status file, the OpenMetrics file; the
// proxy's password nowhere.
TEST_F(MeteringStatus, ConfiguredNodeThroughAnAuthenticatingProxy) {
  // A Tinyproxy that requires basic authentication with the user meter and kProxyPassword.
  testkit::Tinyproxy proxy(std::make_pair(std::string("meter"), kProxyPassword));
  // In the headers value the entry without a colon is dropped, and every other entry splits at its
  // first colon, so a:1:x gives a with value 1:x.
  configure_agent("proxy_url \"" + proxy.url() + "\"\nproxy_username \"meter\"\nproxy_password \"" + kProxyPassword +
                  "\"\nheaders a:1:x,broken,b:2\n");
  dir.write("generate_heartbeats.ini", "[Event]\nService_Type = DATAHUB\nclusterCrn = crn:1\n[Other]\nx = y\n");
  dir.write("metering/heartbeats.json", "{\"timestamp\": 1700000000123}\n{}\n");
  // The buffer files under metering_ingestra, one in a subfolder, add up to 1000 + 24 = 1024. The
  // 5000-byte position file lies outside that folder and does not count.
  dir.write("var-log/vela-logging-agent/metering_ingestra/buffer.1", std::string(1000, 'b'));
  dir.write("var-log/vela-logging-agent/metering_ingestra/sub/buffer.2", std::string(24, 'b'));
  dir.write("var-log/vela-logging-agent/pos/metering.json.pos", std::string(5000, 'p'));
  // The services run: any process whose command line names them.
  testkit::BackgroundProcess heartbeat({"/usr/bin/python3", "-c", kIdle, "metering-heartbeat"});
  testkit::BackgroundProcess agent({"/usr/bin/python3", "-c", kIdle, "vela-logging-agent"});

  const std::string out = run_status("json");
  const Json document = Json::parse(out);  // nothing else on standard output
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  // Exactly these fourteen keys, in any order.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(
                        "ingestraDetails", "eventDetails", "firstHeartbeatEventTimestamp", "systemBootTimestamp",
                        "heartbeatEventCount", "heartbeatAgentRunning", "heartbeatConfig", "ingestraReachable",
                        "ingestraTestResponse", "loggingAgentConfig", "loggingServiceRunning", "timestamp",
                        "velaTelemetryVersion", "loggingAgentBufferSize"));
  EXPECT_EQ(document["ingestraDetails"],
            Json({{"endpoint", service().url()}, {"proxyUrl", proxy.url()}, {"stream", "heartbeats"}}));
  // Only the [Event] section is read, and its keys come back in lower case, so clusterCrn becomes
  // clustercrn; [Other] is ignored.
  EXPECT_EQ(document["eventDetails"], Json({{"clustercrn", "crn:1"}, {"service_type", "DATAHUB"}}));
  EXPECT_EQ(document["systemBootTimestamp"], "1699990000");
  EXPECT_EQ(document["heartbeatEventCount"], 2);
  EXPECT_EQ(document["loggingAgentBufferSize"], "1024");
  for (const char* key : {"heartbeatAgentRunning", "heartbeatConfig", "ingestraReachable", "ingestraTestResponse",
                          "loggingAgentConfig", "loggingServiceRunning"})
    EXPECT_EQ(document[key], "OK") << key;
  // The test record went through the proxy, signed with the configured key.
  ASSERT_EQ(service().records().size(), 1u);
  EXPECT_EQ(service().records()[0].access_key_id, ingestra_test::kEdKeyId);
  EXPECT_EQ(service().bad_signatures(), 0);
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT"));
  // stat is called once for this run.
  EXPECT_EQ(stat.calls().size(), 1u);

  // The status file holds the same document as standard output, without the trailing newline.
  EXPECT_EQ(testkit::read_file(dir / "logs/doctor/metering_status.json"), out.substr(0, out.size() - 1));
  // Each status becomes a line whose value is 0, with the status as a label. proxy="Yes" marks the
  // configured proxy, and the event count is the plain value 2.
  EXPECT_EQ(testkit::read_file(dir / "metrics/doctor_metering.prom"),
            "vela_doctor_metering_ingestra_details{ingestra_endpoint=\"" + service().url() + "\", proxy=\"Yes\"} 0\n"
            "vela_doctor_metering_heartbeat_event_count 2\n"
            "vela_doctor_metering_ingestra_reachable{doctor_status=\"OK\"} 0\n"
            "vela_doctor_metering_ingestra_test_response{doctor_status=\"OK\"} 0\n"
            "vela_doctor_metering_logging_agent_config{doctor_status=\"OK\"} 0\n"
            "vela_doctor_metering_logging_service_running{doctor_status=\"OK\"} 0\n"
            "vela_doctor_metering_heartbeat_config{doctor_status=\"OK\"} 0\n"
            "vela_doctor_metering_heartbeat_agent_running{doctor_status=\"OK\"} 0\n");

  // The table run prints sections, each a heading line followed by a table from format_table.
  const std::string table = run_status("table");
  EXPECT_THAT(table, HasSubstr("Required services:\n" +
                               vela::utils::format_table({{"metering-heartbeat", kOk}, {"vela-logging-agent", kOk}},
                                                         {"Service name", "Service state"})));
  EXPECT_THAT(table, HasSubstr("Required configs:\n" +
                               vela::utils::format_table({{(dir / "generate_heartbeats.ini").string(), kOk},
                                                          {(dir / "etc/vela-logging-agent/ingestra_metering.conf").string(), kOk}},
                                                         {"Config location", "Exists"})));
  // The buffer size is a number in the table but the text "1024" in the JSON document.
  EXPECT_THAT(table, HasSubstr("Buffer details:\n" +
                               vela::utils::format_table({{"Location", (dir / "var-log/vela-logging-agent/metering_ingestra").string()},
                                                          {"Size", 1024}},
                                                         {})));
  EXPECT_THAT(table, HasSubstr("Heartbeat events:\n" +
                               vela::utils::format_table({{"clustercrn", "crn:1"}, {"service_type", "DATAHUB"}},
                                                         {"Event field name", "Event field value"})));
  EXPECT_THAT(table, HasSubstr("Ingestra API info:\n" +
                               vela::utils::format_table({{"Ingestra endpoint", service().url()},
                                                          {"Proxy URL", proxy.url()},
                                                          {"Reachable", kOk},
                                                          {"Ingestra stream", "heartbeats"},
                                                          {"Test put record response", kOk}},
                                                         {})));
  EXPECT_THAT(table, HasSubstr("Ingestra metering headers:\n" +
                               vela::utils::format_table({{"a", "1:x"}, {"b", "2"}}, {})));
  // The password appears in none of the JSON, the table and the log.
  EXPECT_THAT(out + table + log_file(), Not(HasSubstr(kProxyPassword)));
}

// A proxy URL that carries its own credentials shows and keeps none of them; a refused test
// record is NOK with its status; a configuration without an endpoint says so.
TEST_F(MeteringStatus, RefusedRecordsCredentialsInTheProxyUrlAndNoEndpoint) {
  testkit::Tinyproxy proxy(std::make_pair(std::string("meter"), kProxyPassword));
  // A proxy URL with the user and password embedded. The reported proxyUrl equals proxy.url(), so
  // the credentials are taken out of it.
  const std::string with_credentials = "http://meter:" + kProxyPassword + "@127.0.0.1:" + std::to_string(proxy.port());
  configure_agent("proxy_url \"" + with_credentials + "\"\n");
  // A key id the double does not know, so the record is refused and the table shows [401].
  dir.write("cred.ini", "[ingestra]\ningestra_access_key_id = rejected\ningestra_access_secret_key = " +
                            ingestra_test::kEdSeed + "\n");
  const std::string out = run_status("json");
  const Json document = Json::parse(out);
  // The endpoint answers, so reachability is OK even though the record was refused.
  EXPECT_EQ(document["ingestraReachable"], "OK");
  EXPECT_EQ(document["ingestraTestResponse"], "NOK");
  EXPECT_EQ(document["ingestraDetails"]["proxyUrl"], proxy.url());
  const std::string table = run_status("table");
  EXPECT_THAT(table, HasSubstr(vela::utils::fail_message("[401]")));
  EXPECT_THAT(out + table + log_file() + testkit::read_file(dir / "metrics/doctor_metering.prom"),
              Not(HasSubstr(kProxyPassword)));

  // Reachability fails: the test record is never tried.
  configure_agent("", "https://127.0.0.1:" + std::to_string(testkit::port_for_child()));
  EXPECT_EQ(Json::parse(run_status("json"))["ingestraTestResponse"], "UNKNOWN");
  EXPECT_THAT(run_status("table"), HasSubstr(vela::utils::bold_message("[UNKNOWN]")));

  // A configuration with only a stream: the details are empty, reachability is UNKNOWN and the
  // boot time is still read. The metrics file starts with the event count because no
  // ingestra_details line is written.
  dir.write("etc/vela-logging-agent/ingestra_metering.conf", "stream_name heartbeats\n");
  const Json bare = Json::parse(run_status("json"));
  EXPECT_EQ(bare["ingestraDetails"], Json::object());
  EXPECT_EQ(bare["ingestraReachable"], "UNKNOWN");
  EXPECT_EQ(bare["systemBootTimestamp"], "1699990000");
  EXPECT_THAT(testkit::read_file(dir / "metrics/doctor_metering.prom"),
              ::testing::StartsWith("vela_doctor_metering_heartbeat_event_count 0\n"));
  EXPECT_THAT(run_status("table"), HasSubstr("Cannot find ingestra endpoint in ingestra metering configuration."));
}

// Nothing installed: every failure is reported, nothing throws, the boot time is left out when
// stat fails.
TEST_F(MeteringStatus, BareNodeReportsWhatIsMissing) {
  // No agent configuration, no heartbeat configuration, and a stat that exits 1 with an error
  // text.
  fs::remove_all(dir / "etc/vela-logging-agent");
  testkit::ProgramDouble failing_stat(dir / "failing", "stat");
  failing_stat.on({"-c", "%Z", "/proc/"}, {.standard_error = "stat: cannot stat", .exit_status = 1});
  options.sources.stat = failing_stat.path();
  const Json document = Json::parse(run_status("json"));
  EXPECT_EQ(document["loggingAgentConfig"], "NOK");
  EXPECT_EQ(document["heartbeatConfig"], "NOK");
  // The failed stat gives "0" and a log line with its exit code and standard error.
  EXPECT_EQ(document["systemBootTimestamp"], "0");
  EXPECT_EQ(document["eventDetails"], Json::object());
  EXPECT_THAT(log_file(), HasSubstr("systemBootTimestamp will be missing from metering status json response because "
                                    "of: ret code: 1, stdErr: stat: cannot stat"));
  const std::string table = run_status("table");
  for (const char* text : {"Not found any logging agent configuration file! Heartbeat shipping will not work.",
                           "Not found any heartbeat metering configuration file! Without this heartbeats will not be "
                           "generated.",
                           "could mean problems with the metering service. Please check syslog of the service."})
    EXPECT_THAT(table, HasSubstr(text));
  // With neither configuration present, the Required configs section is left out.
  EXPECT_THAT(table, Not(HasSubstr("Required configs:")));
}

// The limit: a check stuck on a file that never gives its bytes prints the JSON time-out line and
// ends with status 1; a check that dies is a failure, never a success.
TEST_F(MeteringStatus, TimeoutAndDeathOfTheChild) {
  // The heartbeat configuration is a FIFO with no writer, so opening it for reading blocks and the
  // check cannot finish within 0.5 seconds.
  ASSERT_EQ(::mkfifo((dir / "generate_heartbeats.ini").c_str(), 0600), 0);
  options.time_limit_seconds = 0.5;
  options.format = "json";
  testing::internal::CaptureStdout();
  EXPECT_THROW(vela::doctor::metering_status(options), vela::utils::ExitRequest);
  // On time-out, a single JSON line with status, error and message is printed, and ExitRequest is
  // thrown.
  const Json line = Json::parse(testing::internal::GetCapturedStdout());
  EXPECT_EQ(line["status"], "NOK");
  EXPECT_EQ(line["error"], "timeout");
  EXPECT_THAT(line["message"].get<std::string>(), HasSubstr("Metering status check"));

  fs::remove(dir / "generate_heartbeats.ini");
  write_executable(dir / "killer", "#!/bin/sh\nkill -KILL $PPID\n");
  options.sources.stat = dir / "killer";
  // A longer limit, so only the child's death, not a time-out, ends this run.
  options.time_limit_seconds = 30;
  EXPECT_THROW(run_status("json"), std::runtime_error);
}

// A Salt stand-in: records its arguments (one per line, calls separated by a blank line), copies
// the prepared answer to the --out-file path, and ends as told.
class SaltStandIn {
 public:
  // The script appends each argument on its own line and a blank line after the call, and sleeps
  // for the delay file's seconds if that file exists. It copies answer to the --out-file path, and
  // exits 3 with out-text and err-text when the fail_on word occurs in the arguments. Without a
  // fail_on file the pattern matches every call, so the file test keeps such runs at exit 0.
  explicit SaltStandIn(const fs::path& folder) : folder_(folder) {
    write_executable(folder_ / "bin/salt",
                     "#!/bin/sh\nhere=$(dirname \"$0\")\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/calls\"; case \"$a\" in --out-file=*) "
                     "out=\"${a#--out-file=}\";; esac; done\necho >> \"$here/calls\"\n"
                     "[ -f \"$here/delay\" ] && sleep \"$(cat \"$here/delay\")\"\n"
                     "[ -n \"$out\" ] && [ -f \"$here/answer\" ] && cp \"$here/answer\" \"$out\"\n"
                     "case \"$*\" in *\"$(cat \"$here/fail_on\" 2>/dev/null)\"*) [ -f \"$here/fail_on\" ] && "
                     "{ echo out-text; echo err-text >&2; exit 3; };; esac\nexit 0\n");
  }
  // Removes any earlier answer first. nullopt leaves none, so Salt writes no out-file.
  void answer(const std::optional<std::string>& text) {
    std::error_code ec;
    fs::remove(folder_ / "bin/answer", ec);
    if (text) testkit::write_file(folder_ / "bin/answer", *text);
  }
  void fail_on(const std::string& word) { testkit::write_file(folder_ / "bin/fail_on", word); }
  void delay(const std::string& seconds) { testkit::write_file(folder_ / "bin/delay", seconds); }
  // Groups the recorded lines into calls at blank lines. The list starts with one empty group and
  // each blank line opens the next, so the blank after the last call leaves an empty group for
  // pop_back to drop: "a\nb\n\nc\n\n" gives {{a, b}, {c}}. No calls file gives an empty list.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    if (!fs::exists(folder_ / "bin/calls")) return {};
    for (const auto& line : testkit::lines(testkit::read_file(folder_ / "bin/calls"))) {
      if (line.empty()) out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
  // The check runs salt from this folder and stops it after limit, 30 seconds unless given.
  vela::utils::SaltSetup setup(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return {.folder = folder_, .time_limit = limit};
  }

 private:
  fs::path folder_;
};

TEST(MeteringSaltHealthcheck, MergesTheNodesAnswersIntoTheReport) {
  testkit::TempDir dir("salt healthcheck");  // a blank in the path: the out-file stays one argument
  SaltStandIn salt(dir / "salt");
  const fs::path out_dir = dir / "out dir";
  fs::create_directories(out_dir);
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::pair<std::string, std::string>> nodes;  // host, responseStatus
  };
  // A JSON document written as the text of a JSON string, the form each node's output takes in
  // Salt's answer.
  const std::string good = R"({\"heartbeatEventCount\": 3, \"ingestraReachable\": \"OK\"})";
  // Answers come as one object or as one object per line, and nodes keep the answer's order. Text
  // that is not a JSON object, a Salt notice, an empty text or 5000 levels of nesting makes the
  // node NOK.
  const std::vector<Case> cases = {
      {"one object", "{\"n1\": \"" + good + "\", \"n2\": \"garbage {\"}", {{"n1", "OK"}, {"n2", "NOK"}}},
      {"an object per minion", "{\"n2\": \"" + good + "\"}\n{\"n1\": \"[1, 2]\"}\n{\"n3\": \"\"}\n",
       {{"n2", "OK"}, {"n1", "NOK"}, {"n3", "NOK"}}},
      {"a notice instead of text", "{\"n1\": \"Minion did not return. [No response]\"}", {{"n1", "NOK"}}},
      {"too deep", "{\"n1\": \"" + std::string(5000, '[') + "\"}", {{"n1", "NOK"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    salt.answer(c.answer);
    testing::internal::CaptureStdout();
    // The check asks Salt for every node's status and writes metering_health_status.json into the
    // output folder.
    vela::doctor::metering_salt_healthcheck({.directory = out_dir.string(), .salt = salt.setup()});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string text = testkit::read_file(out_dir / "metering_health_status.json");
    const Json report = Json::parse(text);
    ASSERT_EQ(report["nodes"].size(), c.nodes.size());
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      EXPECT_EQ(report["nodes"][i]["host"], c.nodes[i].first);
      EXPECT_EQ(report["nodes"][i]["responseStatus"], c.nodes[i].second);
      // A NOK node gets empty details and a parse error message on standard output.
      if (c.nodes[i].second == "NOK") {
        EXPECT_EQ(report["nodes"][i]["meteringDetails"], Json::object());
        EXPECT_THAT(out, HasSubstr("Error occurred during read json string: "));
      } else {
        EXPECT_EQ(report["nodes"][i]["meteringDetails"]["heartbeatEventCount"], 3);
      }
    }
    // The report carries its own timestamp of the run.
    EXPECT_GT(report["timestamp"].get<std::int64_t>(), 1700000000);
    // Indented by two, keys sorted.
    EXPECT_THAT(text, ::testing::StartsWith("{\n  \"nodes\": [\n    {\n      \"host\": "));
    EXPECT_THAT(text, HasSubstr("\"responseStatus\""));
    EXPECT_LT(text.find("\"host\""), text.find("\"meteringDetails\""));
  }
  // The last call targets all minions with cmd.run and the status command, asking for JSON written
  // to a file in the output folder; the blank in that path stays inside one argument.
  const auto calls = salt.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"*", "cmd.run", "vela-doctor metering status --format json",
                                                    "--out=json",
                                                    "--out-file=" + (out_dir / "salt_metering_healthcheck_result.json").string()}));
  // Only the report and Salt's result file remain in the output folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out_dir)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("metering_health_status.json", "salt_metering_healthcheck_result.json"));
}

TEST(MeteringSaltHealthcheck, NoReadableResultEndsWithStatusOne) {
  testkit::TempDir dir("salt-healthcheck");
  SaltStandIn salt(dir / "salt");
  struct Case {
    std::string name;
    std::optional<std::string> answer;
    std::string delay;
    std::string reason;
  };
  // Each case leaves Salt's result unreadable: absent, empty, a JSON array, bytes that are not
  // JSON, or a Salt run that sleeps 30 seconds against a 500 ms limit.
  const std::vector<Case> cases = {
      {"no output file", std::nullopt, "", "No such file"},
      {"empty", "", "", "empty"},
      {"not an object", "[\"n1\"]", "", "not a JSON object"},
      {"not JSON", "\xFF\xFEgarbage", "", "parse error"},
      {"a hang", "{\"n1\": \"{}\"}", "30", "No such file"},
  };
  // The report of an earlier run stays as it was.
  dir.write("out/metering_health_status.json", "earlier");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    salt.answer(c.answer);
    salt.delay(c.delay.empty() ? "0" : c.delay);
    // A stale result is written before each run. The "No such file" cases show it is removed
    // before Salt is asked, so it cannot pass for a new answer.
    dir.write("out/salt_metering_healthcheck_result.json", "{\"stale\": \"{}\"}");  // from an earlier run
    testing::internal::CaptureStdout();
    try {
      vela::doctor::metering_salt_healthcheck({.directory = (dir / "out").string(), .salt = salt.setup(std::chrono::milliseconds(500))});
      ADD_FAILURE() << "no failure";
    } catch (const vela::utils::ExitRequest& r) {
      EXPECT_EQ(r.code, 1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The error names the result file and gives the reason, and the earlier report is left
    // untouched.
    EXPECT_THAT(out, HasSubstr("Error occurred during load json file '" +
                               (dir / "out/salt_metering_healthcheck_result.json").string() + "': "));
    EXPECT_THAT(out, HasSubstr(c.reason));
    EXPECT_EQ(testkit::read_file(dir / "out/metering_health_status.json"), "earlier");
  }
  // An output folder that does not exist throws runtime_error instead of ending with a status.
  EXPECT_THROW(vela::doctor::metering_salt_healthcheck({.directory = (dir / "missing").string(), .salt = salt.setup()}),
               std::runtime_error);
}

TEST(MeteringReprocess, ThreeStepsEachReportedAndAFailureDoesNotStopTheNext) {
  testkit::TempDir dir("reprocess");
  SaltStandIn salt(dir / "salt");
  // Only the cleanup step, the one that uses cmd.run, fails with exit 3.
  salt.fail_on("cmd.run");
  testing::internal::CaptureStdout();
  vela::doctor::metering_reprocess({.salt = salt.setup()});
  const std::string out = testing::internal::GetCapturedStdout();
  // All three steps run in order, stopping the agent, cleaning up and starting it again, even
  // though the middle one failed.
  EXPECT_EQ(salt.calls(), (std::vector<std::vector<std::string>>{
                              {"*", "state.apply", "fluent.agent-stop"},
                              {"*", "cmd.run", vela::doctor::METERING_REPROCESS_CLEANUP},
                              {"*", "state.apply", "fluent.init"}}));
  EXPECT_THAT(out, HasSubstr("Running salt command: "));
  // A failed step prints [FAILED] with its standard output, standard error and exit code.
  EXPECT_THAT(out, HasSubstr(vela::utils::fail_message("[FAILED]") + "\nStdOut: \nout-text\n"));
  EXPECT_THAT(out, HasSubstr("StdErr: \nerr-text\n"));
  EXPECT_THAT(out, HasSubstr("Exit code: \n3"));
  // The last step's [OK] is the final line of output.
  EXPECT_THAT(out, ::testing::EndsWith(vela::utils::success_message("[OK]") + "\n"));
}

}  // namespace
