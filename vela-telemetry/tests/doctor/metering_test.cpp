// Metering pieces against real files, `wc -l`, and the ingestion double with its signature checks.
#include "doctor/metering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "e2e_support.hpp"
#include "ingestion_double.hpp"
#include "testkit/background_process.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/exit_request.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vela::doctor::heartbeat_file_info;
using vela::doctor::METERING_RECORD_WEIGHT_LIMIT;

// Each case checks two results. Rows are counted as line feeds only. The first timestamp comes
// only from the first complete line: milliseconds are truncated to whole seconds, so 1700000000123
// gives 1700000000 and -1500 gives -1. A quoted number or a fractional number is accepted.
// Non-numeric, null or out-of-range values give no timestamp, as does a first line that is not a
// JSON object.
TEST(HeartbeatFiles, CountsLineFeedsAndReadsTheFirstTimestamp) {
  testkit::TempDir dir("heartbeats");
  struct Case {
    std::string content;
    std::uint64_t rows;
    std::optional<std::int64_t> first;
  };
  // The first line must end in a line feed to be read. "not json" followed by a valid line yields
  // nothing, because later lines are never consulted. Invalid bytes after the first line do not
  // disturb the count or the timestamp.
  const std::vector<Case> cases = {
      {"{\"timestamp\": 1700000000123}\n{}\n{}\n", 3, 1700000000},
      {"", 0, std::nullopt},
      {"{\"timestamp\": \"1700000000999\"}\n", 1, 1700000000},
      {"{\"timestamp\": 1700000000999.9}\n", 1, 1700000000},
      {"{\"timestamp\": -1500}\n", 1, -1},
      {"{\"timestamp\": \"soon\"}\n", 1, std::nullopt},
      {"{\"timestamp\": null}\n", 1, std::nullopt},
      {"{\"timestamp\": 1e300}\n", 1, std::nullopt},
      {"not json\n{\"timestamp\": 1}\n", 2, std::nullopt},
      {"[1, 2]\n", 1, std::nullopt},
      {"{\"timestamp\": 5000}", 0, std::nullopt},  // no line feed: no rows
      {"{\"timestamp\": 5000}\n\xFF\xFE junk", 1, 5},
      {std::string(5000, '\n'), 5000, std::nullopt},  // a line feed in every byte lane, many times over
  };
  for (const auto& c : cases) {
    // Every case is written under the same name h.json. The streamed content is echoed on failure
    // so the offending case is visible.
    const auto info = heartbeat_file_info(dir.write("h.json", c.content));
    EXPECT_EQ(info.row_count, c.rows) << c.content;
    EXPECT_EQ(info.first_event_seconds, c.first) << c.content;
  }
}

// A 3 MiB second line plus 50000 lines of 0 to 96 'y' bytes push the line feeds onto shifting
// offsets. The count must still match wc -l wherever the reader's internal blocks split the data.
TEST(HeartbeatFiles, CountAgreesWithWcAcrossChunkBoundaries) {
  testkit::TempDir dir("heartbeats");
  std::string content = "{\"timestamp\": 1700000000000}\n{\"pad\": \"" + std::string(3 * 1048576, 'x') + "\"}\n";
  for (int i = 0; i < 50000; ++i) content += std::string(static_cast<std::size_t>(i % 97), 'y') + "\n";
  const fs::path file = dir.write("h.json", content);
  const auto wc = testkit::run({"/usr/bin/wc", "-l", file.string()});
  // wc prints the count, a space and the path, so only the text before the first space is
  // compared.
  EXPECT_EQ(std::to_string(heartbeat_file_info(file).row_count), wc.out.substr(0, wc.out.find(' ')));
  // The huge second line must not stop the first line's timestamp, 1700000000000 ms, from being
  // reported as 1700000000.
  EXPECT_EQ(heartbeat_file_info(file).first_event_seconds, 1700000000);
}

// Siblings are the base file and any regular file whose name extends it, whether by ".1" or
// "-2024". A file named after a different stem is excluded, as is the bare "heartbeats" prefix and
// a directory whose name matches.
TEST(HeartbeatFiles, RotatedSiblingsShareTheName) {
  testkit::TempDir dir("heartbeats");
  for (const char* name : {"heartbeats.json", "heartbeats.json.1", "heartbeats.json-2024", "other.json", "heartbeats"})
    dir.write(name, "");
  fs::create_directory(dir / "heartbeats.json.d");
  std::vector<std::string> names;
  for (const auto& f : vela::doctor::heartbeat_files(dir / "heartbeats.json")) names.push_back(f.filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("heartbeats.json", "heartbeats.json.1", "heartbeats.json-2024"));
}

// Each line's first word is the key and the next whitespace-delimited word its value, with
// surrounding quotes removed for most keys. Lines with a single word and comment lines must not
// disturb the result.
TEST(MeteringSettings, WordsQuotesAndCredentialProfile) {
  testkit::TempDir dir("settings");
  const auto conf = dir.write("m.conf", "  endpoint \"https://ingest.example:443\"  \n"
                                        "proxy_url \"http://proxy:3128\"\nproxy_username \"u\"\nproxy_password \"p w\"\n"
                                        "headers a:1,b:2\nstream_name \"heartbeats\"\ncredential_file /etc/c.ini\n"
                                        "lonely\n# comment line\n");
  auto s = vela::doctor::read_metering_ingestra_settings(conf);
  EXPECT_EQ(s.endpoint, "https://ingest.example:443");
  EXPECT_EQ(s.proxy_url, "http://proxy:3128");
  // The quoted "p w" splits at the space, and only the part before it survives once the quote is
  // stripped.
  EXPECT_EQ(s.proxy_password, "p");  // cut at white space
  EXPECT_EQ(s.headers, "a:1,b:2");
  // stream_name keeps its quotes. That is why ProcessAll::configure writes the stream unquoted.
  EXPECT_EQ(s.stream_name, "\"heartbeats\"");  // kept as is
  EXPECT_EQ(s.credential_file, fs::path("/etc/c.ini"));
  // With no credential path passed, the file named in the conf is used with the "ingestra" profile
  // and the ingestra_* key fields.
  EXPECT_EQ(s.profile, "ingestra");
  EXPECT_EQ(s.access_key_field, "ingestra_access_key_id");
  // An explicit credential path overrides the conf entry and switches to the "default" profile
  // with vela_* key fields.
  s = vela::doctor::read_metering_ingestra_settings(conf, fs::path("/given.ini"));
  EXPECT_EQ(s.credential_file, fs::path("/given.ini"));
  EXPECT_EQ(s.profile, "default");
  EXPECT_EQ(s.private_key_field, "vela_private_key");
  // A missing conf file yields empty settings rather than an error.
  EXPECT_EQ(vela::doctor::read_metering_ingestra_settings(dir / "missing").endpoint, "");
}

// The endpoint label escapes quote, backslash and newline. Any proxy value other than a URL, here
// "NO PROXY", becomes proxy="No". Statuses map as OK to 0 and NOK to 1; anything else or unset
// becomes UNKNOWN with value 2. The eight lines always come out in this fixed order.
TEST(OpenMetrics, LinesInOrderWithEscapedLabels) {
  vela::doctor::MeteringMetrics metrics;
  metrics.endpoint = "https://a\"b\\c\nd";
  metrics.proxy_url = "NO PROXY";
  metrics.heartbeat_event_count = 42;
  metrics.health.ingestra_reachable = "OK";
  metrics.health.ingestra_test_response = "NOK";
  metrics.health.logging_agent_config = "OK";
  metrics.health.logging_service_running = "weird";
  EXPECT_EQ(vela::doctor::metering_openmetrics_text(metrics),
            "vela_doctor_metering_ingestra_details{ingestra_endpoint=\"https://a\\\"b\\\\c\\nd\", proxy=\"No\"} 0\n"
            "vela_doctor_metering_heartbeat_event_count 42\n"
            "vela_doctor_metering_ingestra_reachable{doctor_status=\"OK\"} 0\n"
            "vela_doctor_metering_ingestra_test_response{doctor_status=\"NOK\"} 1\n"
            "vela_doctor_metering_logging_agent_config{doctor_status=\"OK\"} 0\n"
            "vela_doctor_metering_logging_service_running{doctor_status=\"UNKNOWN\"} 2\n"
            "vela_doctor_metering_heartbeat_config{doctor_status=\"UNKNOWN\"} 2\n"
            "vela_doctor_metering_heartbeat_agent_running{doctor_status=\"UNKNOWN\"} 2\n");
  // Without an endpoint the details line is dropped entirely, so the output starts with the event
  // count.
  metrics.endpoint.reset();
  EXPECT_THAT(vela::doctor::metering_openmetrics_text(metrics), ::testing::StartsWith("vela_doctor_metering_heartbeat_event_count 42\n"));
}

// The stale files model temporaries left by earlier runs: the .prom name followed by a number.
// They must be swept while unrelated .prom files stay.
TEST(OpenMetrics, FileReplacedWithoutLeftoversAndReadableByOthers) {
  testkit::TempDir dir("prom");
  dir.write("doctor_metering.prom", "old");
  dir.write("doctor_metering.prom.999999", "stale of a crashed run");
  dir.write("doctor_metering.prom.12", "stale");
  dir.write("other.prom", "kept");
  // With umask 022 the written file must come out 0644, so the exporter can read it under another
  // user.
  const mode_t old_mask = ::umask(022);
  vela::doctor::save_openmetrics_format({}, dir.path());
  ::umask(old_mask);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("doctor_metering.prom", "other.prom"));
  EXPECT_THAT(testkit::read_file(dir / "doctor_metering.prom"), HasSubstr("heartbeat_event_count 0"));
  EXPECT_EQ(fs::status(dir / "doctor_metering.prom").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // No folder, nothing written and no error.
  EXPECT_NO_THROW(vela::doctor::save_openmetrics_format({}, dir / "missing"));
  // A missing target folder is neither created nor reported.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The real node exporter reads the file through its text file collector: its scrape-error metric
// says whether it parsed, and the values come back with their labels intact.
TEST(OpenMetrics, NodeExporterReadsTheFile) {
  // The test only runs where the Debian-style exporter binary exists.
  const fs::path exporter = "/usr/bin/prometheus-node-exporter";
  if (!fs::exists(exporter)) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  testkit::TempDir dir("prom");
  vela::doctor::MeteringMetrics metrics;
  metrics.endpoint = "https://x\"y\\z\nw";
  metrics.proxy_url = "http://proxy:3128";
  metrics.heartbeat_event_count = 7;
  metrics.health.heartbeat_config = "OK";
  vela::doctor::save_openmetrics_format(metrics, dir.path());
  // A chosen port may already be taken when the exporter starts. Up to five fresh ports are tried
  // before the test fails.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = testkit::port_for_child();
    testkit::BackgroundProcess node_exporter({exporter.string(), "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                              "--collector.disable-defaults", "--collector.textfile",
                                              "--collector.textfile.directory=" + dir.path().string()});
    if (!testkit::listens_on(node_exporter.pid(), port)) continue;
    const auto scrape = testkit::run({"/usr/bin/curl", "-sf", "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
    ASSERT_EQ(scrape.exit_code, 0) << scrape.err;
    EXPECT_THAT(scrape.out, HasSubstr("\nnode_textfile_scrape_error 0\n"));
    // The exporter re-renders labels joined by a comma with no space. The escapes must survive its
    // parse unchanged, and a URL proxy shows as "Yes".
    EXPECT_THAT(scrape.out, HasSubstr("vela_doctor_metering_ingestra_details{ingestra_endpoint=\"https://x\\\"y\\\\z\\nw\",proxy=\"Yes\"} 0"));
    EXPECT_THAT(scrape.out, HasSubstr("\nvela_doctor_metering_heartbeat_event_count 7\n"));
    EXPECT_THAT(scrape.out, HasSubstr("\nvela_doctor_metering_heartbeat_config{doctor_status=\"OK\"} 0\n"));
    EXPECT_THAT(scrape.out, HasSubstr("\nvela_doctor_metering_ingestra_reachable{doctor_status=\"UNKNOWN\"} 2\n"));
    return;
  }
  FAIL() << "the node exporter never listened";
}

// Runs at once sweep each other's temporary files: none fails, the file is always whole, and
// nothing is left behind.
TEST(OpenMetrics, ConcurrentWritersNeverFailNorLeaveLeftovers) {
  testkit::TempDir dir("prom");
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    // Four forked writers each save 200 times into the same folder, each with its own event count.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      vela::doctor::MeteringMetrics metrics;
      metrics.heartbeat_event_count = static_cast<std::uint64_t>(c);
      try {
        for (int i = 0; i < 200; ++i) vela::doctor::save_openmetrics_format(metrics, dir.path());
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Only the final file may remain, and its last metric line proves it was not cut short.
  EXPECT_THAT(names, ::testing::ElementsAre("doctor_metering.prom"));
  EXPECT_THAT(testkit::read_file(dir / "doctor_metering.prom"), ::testing::EndsWith("heartbeat_agent_running{doctor_status=\"UNKNOWN\"} 2\n"));
}

TEST(OpenMetrics, UnwritableFolderIsAnErrorWithNoLeftover) {
  // Root ignores directory permission bits, so the failure cannot be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  testkit::TempDir dir("prom");
  ::chmod(dir.path().c_str(), 0500);
  EXPECT_THROW(vela::doctor::save_openmetrics_format({}, dir.path()), std::runtime_error);
  ::chmod(dir.path().c_str(), 0700);
}

// Each expected weight is a fixed amount chosen by the widest character class, plus the character
// count times that class's width. The widths are 1 for ASCII, 1 for below U+0100, 2 for below
// U+10000 and 4 above. "caf\xC3\xA9\n" has 5 characters, so 73 + 5. Invalid UTF-8 counts bytes at
// the widest width.
TEST(HeartbeatWeights, WidestCharacterDecides) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"abc\n", 49 + 4},
      {"", 49},
      {"caf\xC3\xA9\n", 73 + 5},           // é is below U+0100
      {"\xE2\x82\xAC\n", 74 + 2 * 2},       // € is below U+10000
      {"a\xF0\x9F\x98\x80\n", 76 + 4 * 3},  // an emoji
      {"a\xFF\n", 76 + 4 * 3},              // not UTF-8: its bytes, by the widest rule
      {"\xEF\xBF\xBD\n", 74 + 2 * 2},       // a real U+FFFD is a character like others
  };
  for (const auto& [line, weight] : cases) EXPECT_EQ(vela::doctor::heartbeat_line_weight(line), weight) << line;
}

// process-all against the ingestion double: signed calls, records under the limit, files in age order.
class ProcessAll : public ::testing::Test {
 protected:
  // Proxy variables are cleared so requests reach the double directly. The double learns the
  // Ed25519 key, and a credential file under the [ingestra] profile carries the same id and seed.
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
    service.add_ed25519_key(ingestra_test::kEdKeyId, ingestra_test::kEdSeed);
    dir.write("cred.ini", "[ingestra]\ningestra_access_key_id = " + ingestra_test::kEdKeyId +
                              "\ningestra_access_secret_key = " + ingestra_test::kEdSeed + "\n");
    options.heartbeat_json_file = dir / "log/heartbeats.json";
    options.logging_agent_conf = dir / "ingestra_metering.conf";
    // The client trusts only the test PKI's CA. This lets it verify the double's TLS certificate.
    options.system_paths.ca_bundle_candidates = {pki.ca_cert};
    options.system_paths.no_proxy_file = dir / "no-proxy.txt";
  }
  // The stream name is written without quotes, since quoted values are kept literally for
  // stream_name.
  void configure(const std::string& stream) {
    dir.write("ingestra_metering.conf", "endpoint \"" + service.url() + "\"\nstream_name " + stream +
                                            "\ncredential_file " + (dir / "cred.ini").string() + "\nheaders a:1,b:2\n");
  }
  void heartbeats(const std::string& name, const std::string& content, int age_seconds) {
    const auto file = dir.write("log/" + name, content);
    // Backdating the modification time sets the files' age order independently of write order.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
  std::vector<std::string> sent_values() {
    std::vector<std::string> values;
    // A value above the inline limit travels without its payload: stand in its size.
    for (const auto& r : service.records()) {
      const auto& record = r.body["record"];
      // Payloads are decoded from base64. A record carrying only payloadSize becomes "#" followed
      // by that size, so oversized lines can be matched by length.
      values.push_back(record.contains("payload") ? ingestra_test::b64decode(record["payload"], false)
                                                  : "#" + record["payloadSize"].dump());
    }
    return values;
  }
  testkit::TempDir dir{"process-all"};
  ingestra_test::TestPki pki;
  ingestra_test::IngestionDouble service{pki};
  vela::doctor::MeteringProcessAllOptions options;
};

// Splits the buffer after each line feed, keeping the feed with its line. A final unterminated
// piece is weighed as well, and the line weights are summed.
std::size_t weight_of(const std::string& buffer) {
  std::size_t total = 0;
  for (std::size_t start = 0; start < buffer.size();) {
    std::size_t end = buffer.find('\n', start);
    end = end == std::string::npos ? buffer.size() : end + 1;
    total += vela::doctor::heartbeat_line_weight(std::string_view(buffer).substr(start, end - start));
    start = end;
  }
  return total;
}

// The older file, 6000 padded lines, needs several records. The newer file holds a Euro-sign line,
// a 700000-byte line sent without inline payload, and an unterminated last line.
TEST_F(ProcessAll, BatchesStayUnderTheLimitAndNeverSpanFiles) {
  configure("sent");
  std::string older, newer;
  for (int i = 0; i < 6000; ++i) older += "{\"timestamp\": " + std::to_string(i) + ", \"pad\": \"" + std::string(150, 'o') + "\"}\n";
  const std::string long_line = "{\"big\": \"" + std::string(700000, 'L') + "\"}\n";
  newer = "{\"n\": \"\xE2\x82\xAC\"}\n" + long_line + "{\"n\": 2}";  // no final line feed
  heartbeats("heartbeats.json", newer, 10);
  heartbeats("heartbeats.json.1", older, 1000);

  vela::doctor::metering_process_all(options);

  const auto values = sent_values();
  EXPECT_EQ(service.bad_signatures(), 0);
  const std::string long_stand_in = "#" + std::to_string(long_line.size());
  std::string all;
  for (const auto& v : values) {
    EXPECT_FALSE(v.empty());
    if (v == long_stand_in) {
      all += long_line;
      continue;
    }
    // Every inline record must fit the weight limit when measured line by line.
    EXPECT_LE(weight_of(v), METERING_RECORD_WEIGHT_LIMIT);
    all += v;
  }
  EXPECT_EQ(all, older + newer);  // older file first, nothing lost
  // The long line goes alone, between the records of the newer file.
  ASSERT_GE(values.size(), 4u);
  EXPECT_EQ(values[values.size() - 3], "{\"n\": \"\xE2\x82\xAC\"}\n");
  EXPECT_EQ(values[values.size() - 2], long_stand_in);
  EXPECT_EQ(values.back(), "{\"n\": 2}");
  // Every record must be signed with the test key id and carry the configured stream.
  for (const auto& r : service.records()) {
    EXPECT_EQ(r.access_key_id, ingestra_test::kEdKeyId);
    EXPECT_EQ(r.body["record"]["streamName"], "sent");
  }
}

// A conf with no endpoint must end the run through ExitRequest with code 1.
TEST_F(ProcessAll, FailuresEndWithStatusOne) {
  heartbeats("heartbeats.json", "{}\n", 1);
  dir.write("ingestra_metering.conf", "stream_name x\n");
  try {
    vela::doctor::metering_process_all(options);
    ADD_FAILURE() << "no endpoint went unnoticed";
  } catch (const vela::utils::ExitRequest& r) {
    EXPECT_EQ(r.code, 1);
  }
  // With the stream named reject-500 the run must also exit with a failure. Its stdout must report
  // that 0 records were sent before the failure.
  configure("reject-500");
  testing::internal::CaptureStdout();
  EXPECT_THROW(vela::doctor::metering_process_all(options), vela::utils::ExitRequest);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("after 0 record(s)"));
}

}  // namespace
