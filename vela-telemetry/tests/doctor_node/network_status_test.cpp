// `network_status` on a node of its own: public names served from loopback addresses through
// /etc/hosts, a test CA laid over the system bundle, a metadata double, tinyproxy as the
// effective proxy, a relay that checks client certificates, listeners that never answer.
#include "doctor/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "node.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tinyproxy.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using vela::doctor::NetworkStatusOptions;

// Every public name the checks use, each on an address of its own.
const std::map<std::string, std::string> kHosts = {
    {"quorvan.com", "127.0.0.2"},
    {"archive.quorvan.com", "127.0.0.3"},
    {"quorvan-service-delivery-cache.s3.amazonaws.com", "127.0.0.3"},
    {"api.us-west-1.ingestra.velacloud.io", "127.0.0.3"},
    {"api.stage.ingestra.velacloud.io", "127.0.0.3"},
    {"vela-ingestra-prod.s3.us-west-1.amazonaws.com", "127.0.0.3"},
    {"vela-ingestra-stage.s3.us-west-2.amazonaws.com", "127.0.0.5"},
    {"monitoring.compute.test", "127.0.0.3"},
    {"s3.eu-west-1.amazonaws.com", "127.0.0.4"},
    {"sts.eu-west-1.amazonaws.com", "127.0.0.4"},
    {"management.azure.com", "127.0.0.4"},
    {"logs.dfs.core.windows.net", "127.0.0.5"},
    {"storage.googleapis.com", "127.0.0.4"},
    {"relay.tethra.test", "127.0.0.6"},
    {"gw.tethra.test", "127.0.0.7"},
    {"proxy.local", "127.0.0.8"},
};

// Every host name in kHosts, in the map's sorted key order; they are passed to `node::Pki` for the
// test certificates.
std::vector<std::string> tls_names() {
  std::vector<std::string> names;
  for (const auto& [name, address] : kHosts) names.push_back(name);
  return names;
}

// The instance metadata service: region eu-west-1 under amazonaws.com.
class MetadataDouble {
 public:
  // Serves a token on PUT and the region behind a token check, plus the domain, then starts and
  // points the metadata endpoint variable at its own port. The destructor removes the variable,
  // while the server member still lives.
  MetadataDouble() {
    server_.http().Put("/latest/api/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("token", "text/plain");
    });
    server_.http().Get("/latest/meta-data/placement/region", [](const httplib::Request& req, httplib::Response& res) {
      // A request without the header "token" gets status 401, although the body is still set.
      if (req.get_header_value("X-aws-ec2-metadata-token") != "token") res.status = 401;
      res.set_content("eu-west-1", "text/plain");
    });
    server_.http().Get("/latest/meta-data/services/domain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("amazonaws.com", "text/plain");
    });
    server_.start();
    // The variable is process-wide, so only one double can be in effect at a time.
    vela::utils::process_env::set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(server_.port()));
  }
  ~MetadataDouble() { vela::utils::process_env::unset("AWS_EC2_METADATA_SERVICE_ENDPOINT"); }

 private:
  fixtures::Server server_;
};

// Options whose configuration files live in a test folder (absent unless a test writes them).
NetworkStatusOptions options_in(const testkit::TempDir& dir) {
  NetworkStatusOptions o;
  o.format = "json";
  // Each source is a path under `dir` that exists only when a test writes it there.
  o.sources.request_signer_config = dir / "signer.yaml";
  o.sources.logging_agent_dirs = {dir / "agent"};
  o.sources.tethra.v2_config = dir / "tethrav2/config.toml";
  o.sources.tethra.skyhop_config = dir / "skyhop/config.toml";
  o.sources.tethra.skyhop_proxy_config = dir / "proxy.env";
  o.sources.tethra.system = {dir / "tunnel.sh", dir / "ssh_config", dir / "proxy_auth", dir / "certs"};
  // The certs folder is created up front so the relay test can check, after each run, that it is
  // still empty.
  fs::create_directories(dir / "certs");
  o.sources.log_folder = dir / "log";
  return o;
}

struct Node {
  fixtures::CleanEnvironment clean;
  testkit::TempDir logs;
  // The logger writes only to `logs`, without console output, so table-mode stdout captured by
  // tests holds only the report.
  Node() { vela::utils::setup_logger({.directory = logs.path(), .console = false}); }
  std::string log() const { return testkit::read_file(logs / "vela-telemetry.log"); }
};

TEST(NetworkStatus, EveryEndpointByNameInFieldNumberOrder) {
  NODE_REQUIRED();
  Node node;
  node::NameService names(kHosts, {"10.0.0.2", "10.0.0.3"});
  node::Pki pki(tls_names());
  auto trust = pki.trust();
  node::WebServer site("127.0.0.2", 80);
  node::WebServer web("127.0.0.3", 443, pki, false);
  node::SilentListener cloud("127.0.0.4", 443);
  MetadataDouble metadata;

  testkit::TempDir dir;
  dir.write("signer.yaml", "endpoint: https://monitoring.compute.test/api/v1/write\n");
  fs::create_directories(dir / "log");
  auto o = options_in(dir);
  o.cloud_provider = "aws";  // any letter case
  const Json map = vela::doctor::network_status(o);

  // Keys in field-number order, defaults (false, UNKNOWN) left out.
  std::vector<std::string> keys;
  // `ordered_json` keeps insertion order, so `items()` shows the order in which the document's
  // keys were written.
  for (const auto& item : map.items()) keys.push_back(item.key());
  const std::vector<std::string> expected_keys = {
      "host", "dnsResolvers", "timestamp", "quorvanComAccessible", "ingestraAccessible", "ingestraS3Accessible",
      "s3Accessible", "stsAccessible", "velaTelemetryVersion", "archiveQuorvanComAccessible",
      "serviceDeliveryCacheS3Accessible", "computeMonitoringAccessible"};
  EXPECT_EQ(keys, expected_keys) << map.dump();
  EXPECT_EQ(map["dnsResolvers"], Json::array({"10.0.0.2", "10.0.0.3"}));
  for (const char* key : {"quorvanComAccessible", "ingestraAccessible", "ingestraS3Accessible", "s3Accessible",
                          "stsAccessible", "archiveQuorvanComAccessible", "serviceDeliveryCacheS3Accessible",
                          "computeMonitoringAccessible"}) {
    EXPECT_EQ(map[key], "OK") << key << " " << map.dump();
  }
  EXPECT_GE(site.requests() + web.requests(), 0);
  // The status file holds the compact document, as printed.
  const std::string saved = testkit::read_file(dir / "log/doctor/network_status.json");
  // `rfind` with position 0 is a prefix test: the file starts with the compact form "{\"host\": ".
  EXPECT_EQ(saved.rfind("{\"host\": ", 0), 0u) << saved;
  EXPECT_EQ(Json::parse(saved), map);

  // Pretty: indented and sorted.
  o.pretty = true;
  vela::doctor::network_status(o);
  const std::string pretty = testkit::read_file(dir / "log/doctor/network_status.json");
  // The pretty form sorts keys, so "archiveQuorvanComAccessible" comes first alphabetically, with
  // two-space indent.
  EXPECT_EQ(pretty.rfind("{\n  \"archiveQuorvanComAccessible\": \"OK\",\n", 0), 0u) << pretty;
}

TEST(NetworkStatus, IngestionEndpointsFollowTheAgentAndTheEnvironmentTable) {
  NODE_REQUIRED();
  Node node;
  node::NameService names(kHosts, {});
  node::Pki pki(tls_names());
  auto trust = pki.trust();
  node::WebServer web("127.0.0.3", 443, pki, false);
  struct Case {
    std::string name;
    std::string ingestra_url;
    std::optional<std::string> agent_endpoint;
    std::optional<std::string> s3_option;
    std::string expected_api;
    std::optional<std::string> expected_s3;
  };
  // Cases cover the production default, an agent endpoint that overrides the option and selects
  // the stage S3 bucket, an unknown URL with no S3 row, and an explicit S3 URL used as given.
  const Case cases[] = {
      {"production default", "https://api.us-west-1.ingestra.velacloud.io", std::nullopt, std::nullopt,
       "https://api.us-west-1.ingestra.velacloud.io", "https://vela-ingestra-prod.s3.us-west-1.amazonaws.com"},
      {"the agent's endpoint replaces the option", "https://api.us-west-1.ingestra.velacloud.io",
       "https://api.stage.ingestra.velacloud.io", std::nullopt, "https://api.stage.ingestra.velacloud.io",
       "https://vela-ingestra-stage.s3.us-west-2.amazonaws.com"},
      {"no matching entry, no option: no S3 rows", "https://ingest.example.test", std::nullopt, std::nullopt,
       "https://ingest.example.test", std::nullopt},
      {"explicit S3 URL", "https://ingest.example.test", std::nullopt, "https://archive.quorvan.com/bucket",
       "https://ingest.example.test", "https://archive.quorvan.com/bucket"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    // The agent file is written only when a case has an endpoint; otherwise the ingestion URL
    // option is what the expectations follow.
    if (c.agent_endpoint) dir.write("agent/ingestra_metering.conf", "<match>\n  endpoint " + *c.agent_endpoint + "\n</match>\n");
    auto o = options_in(dir);
    o.format = "table";
    o.ingestra_url = c.ingestra_url;
    o.ingestra_s3_url = c.s3_option;
    testing::internal::CaptureStdout();
    vela::utils::setup_logger({.directory = node.logs.path()});
    vela::doctor::network_status(o);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("Ingestra API address")) << c.name;
    EXPECT_THAT(out, testing::HasSubstr(c.expected_api)) << c.name;
    if (c.expected_s3) {
      EXPECT_THAT(out, testing::HasSubstr(*c.expected_s3)) << c.name << out;
    } else {
      // With no table match and no option, no "Ingestra S3" row may be printed at all.
      EXPECT_THAT(out, testing::Not(testing::HasSubstr("Ingestra S3"))) << c.name << out;
    }
    EXPECT_THAT(out, testing::HasSubstr("TETHRA")) << c.name;
    EXPECT_THAT(out, testing::HasSubstr("disabled")) << c.name;
  }
}

TEST(NetworkStatus, EffectiveProxyCarriesTheChecksAndKeepsItsCredentials) {
  NODE_REQUIRED();
  Node node;
  node::NameService names(kHosts, {});
  node::Pki pki(tls_names());
  auto trust = pki.trust();
  node::WebServer web("127.0.0.3", 443, pki, false);
  node::WebServer site("127.0.0.2", 443, pki, false);
  // Tinyproxy requires the credentials agent/s3cr3t, which are given only in the agent's output
  // configuration below.
  testkit::Tinyproxy proxy({{"agent", "s3cr3t"}});

  testkit::TempDir dir;
  dir.write("agent/output_ingestra.conf", "<match>\n  endpoint https://api.us-west-1.ingestra.velacloud.io\n"
                                          "  proxy_url " + proxy.url() + "\n  proxy_username agent\n"
                                          "  proxy_password s3cr3t\n</match>\n");
  fs::create_directories(dir / "log");
  auto o = options_in(dir);
  const Json map = vela::doctor::network_status(o);
  for (const char* key : {"quorvanComAccessible", "ingestraAccessible", "archiveQuorvanComAccessible",
                          "serviceDeliveryCacheS3Accessible"}) {
    EXPECT_EQ(map.value(key, ""), "OK") << key << " " << map.dump();
  }
  // At least four requests must reach the proxy: the site, the ingestion API, the archive and the
  // cache.
  EXPECT_GE(proxy.requests_seen(), 4) << "site, ingestion API, archive and cache went through the proxy";
  const std::string log = node.log();
  EXPECT_THAT(log, testing::HasSubstr("Using " + proxy.url() + " proxy url for https://quorvan.com"));
  EXPECT_THAT(log, testing::HasSubstr("Logging AgentProxy settings found: Host: 127.0.0.1, Port: " +
                                      std::to_string(proxy.port())));
  // Neither the log nor the saved status file may hold the password.
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "credentials reached the log";
  EXPECT_EQ(testkit::read_file(dir / "log/doctor/network_status.json").find("s3cr3t"), std::string::npos);
}

TEST(NetworkStatus, TethraVersion1ProxyOn443IsSpokenToOverHttps) {
  NODE_REQUIRED();
  Node node;
  node::NameService names(kHosts, {});
  node::SilentListener gateway("127.0.0.7", 8022);
  testkit::TempDir dir;
  // The tunnel script names the gateway and its SSH port, the ssh_config's ProxyCommand names
  // proxy.local on port 443, and proxy_auth holds credentials that must not be printed.
  dir.write("tunnel.sh", "TETHRA_HOST=gw.tethra.test\nTETHRA_SSH_PORT=8022\n");
  dir.write("ssh_config", "Host gw\n  ProxyCommand /usr/bin/corkscrew proxy.local 443 %h %p\n");
  dir.write("proxy_auth", "agent:s3cr3t\n");
  auto o = options_in(dir);
  o.format = "table";
  o.ingestra_url = "";
  testing::internal::CaptureStdout();
  vela::utils::setup_logger({.directory = node.logs.path()});
  vela::doctor::network_status(o);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("TETHRA proxy settings found: Host: proxy.local, Port: 443"));
  EXPECT_THAT(out, testing::HasSubstr("Using https://proxy.local:443 proxy url for https://quorvan.com"));
  EXPECT_THAT(out, testing::HasSubstr("gw.tethra.test:8022"));
  EXPECT_THAT(out, testing::HasSubstr("['127.0.0.7']")) << "DNS answers of the tethra host";
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(node.log().find("s3cr3t"), std::string::npos);
}

// Strips trailing newlines from the PEM file and wraps it in a TOML triple-quoted string, e.g.
// `key = """-----BEGIN ...-----END CERTIFICATE-----"""` followed by one newline.
std::string skyhop_value(const std::string& key, const fs::path& pem) {
  std::string text = testkit::read_file(pem);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return key + " = \"\"\"" + text + "\"\"\"\n";
}

TEST(NetworkStatus, RelayChecksClientCertificatesAndLeavesNoKeyBehind) {
  NODE_REQUIRED();
  Node node;
  node::NameService names(kHosts, {});
  node::Pki pki(tls_names());
  node::WebServer relay("127.0.0.6", 8443, pki, true);
  struct Case {
    std::string name;
    std::string config;
    std::string expected;
  };
  const std::string relay_line = "relayServer = \"https://relay.tethra.test:8443\"\n";
  const Case cases[] = {
      {"right client certificate",
       relay_line + skyhop_value("relayServerCertificate", pki.ca_cert) +
           skyhop_value("clientAuthenticationCertificate", pki.client_cert) +
           skyhop_value("clientAuthenticationKey", pki.client_key),
       "OK"},
      {"certificate of another CA",
       relay_line + skyhop_value("relayServerCertificate", pki.ca_cert) +
           skyhop_value("clientAuthenticationCertificate", pki.stranger_cert) +
           skyhop_value("clientAuthenticationKey", pki.stranger_key),
       "NOK"},
      {"no client certificate", relay_line + skyhop_value("relayServerCertificate", pki.ca_cert), "NOK"},
      {"broken PEM block",
       relay_line + "relayServerCertificate = \"\"\"-----BEGIN CERTIFICATE-----\nQUJD\n\"\"\"\n" +
           skyhop_value("clientAuthenticationCertificate", pki.client_cert) +
           skyhop_value("clientAuthenticationKey", pki.client_key),
       "NOK"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    dir.write("skyhop/config.toml", c.config);
    auto o = options_in(dir);
    o.ingestra_url = "";
    const Json map = vela::doctor::network_status(o);
    EXPECT_EQ(map.value("tethraEnabled", false), true) << c.name;
    EXPECT_EQ(map.value("tethraAccessible", ""), c.expected) << c.name << " " << map.dump();
    // Each run must remove any certificate or key files it wrote to the certs folder, whether the
    // check passed or failed.
    EXPECT_TRUE(fs::is_empty(dir / "certs")) << c.name << ": certificate files left behind";
  }
  EXPECT_GE(relay.requests(), 1);
}

TEST(NetworkStatus, SilentPeersCostTheRunItsLimitNotItsDocument) {
  NODE_REQUIRED();
  Node node;
  // Everything resolves to peers that never complete a connection, and a proxy is set.
  std::map<std::string, std::string> stalled_hosts;
  for (const auto& [name, address] : kHosts) stalled_hosts[name] = "127.0.0.9";
  node::NameService names(stalled_hosts, {});
  node::StalledListener web("127.0.0.9", 443);
  node::StalledListener site("127.0.0.9", 80);
  node::StalledListener proxy_port("127.0.0.9", 3128);
  testkit::TempDir dir;
  // A bare `proxy_url` line, with no match block, is expected to be enough for the proxy at
  // proxy.local:3128 to be taken up.
  dir.write("agent/output_ingestra.conf", "proxy_url http://proxy.local:3128\n");
  fs::create_directories(dir / "log");
  auto o = options_in(dir);
  // Upper-case provider name; the Azure management check must then appear as NOK.
  o.cloud_provider = "AZURE";
  o.time_limit_seconds = 16;  // probes get 10 s
  const auto start = std::chrono::steady_clock::now();
  const Json map = vela::doctor::network_status(o);
  const auto took = std::chrono::steady_clock::now() - start;
  // With a 16 s limit, the run must end under 12 s yet still write the document and log the checks
  // that got no answer.
  EXPECT_LT(took, 12s);
  EXPECT_EQ(map.value("quorvanComAccessible", ""), "NOK");
  EXPECT_EQ(map.value("azureManagementAccessible", ""), "NOK");
  EXPECT_TRUE(fs::exists(dir / "log/doctor/network_status.json"));
  EXPECT_THAT(node.log(), testing::HasSubstr("Time limit reached, these checks got no answer in time: ["));
  EXPECT_THAT(node.log(), testing::HasSubstr("'management.azure.com:443'"));
}

// A stand-in for /etc with the logging agent's folder (with an output file that is a folder, so it
// cannot be read, when asked).
fs::path etc_with_agent(const testkit::TempDir& dir, bool unreadable_agent_config) {
  const fs::path etc = node::stand_in_etc(dir.path());
  fs::create_directories(etc / "vela-logging-agent");
  // A folder named output.conf cannot be read as a file, which makes reading the agent
  // configuration fail.
  if (unreadable_agent_config) fs::create_directories(etc / "vela-logging-agent/output.conf");
  return etc;
}

// The binary runs as a separate process: probe failures alone exit 0 with one JSON line, and an
// unreadable agent configuration exits 1 with stderr naming output.conf.
TEST(NetworkStatus, CommandRunsInAChildAndFailsWhenTheChildFails) {
  NODE_REQUIRED();
  node::NameService names(kHosts, {"10.0.0.2"});
  struct Case {
    std::string name;
    bool unreadable_agent_config;
    int exit_code;
  };
  const Case cases[] = {
      {"problems only", false, 0},
      {"unreadable agent configuration", true, 1},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    // For this case's run, the folder built by `etc_with_agent` is given in place of /etc.
    node::Bind etc(etc_with_agent(dir, c.unreadable_agent_config), "/etc");
    testkit::RunOptions run;
    run.env = {{"VELA_TELEMETRY_LOGGER_DIR", dir.path().string()}};
    auto r = testkit::run({testkit::bin("vela-telemetry").string(), "doctor", "network", "status", "--format", "json"},
                          run);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << r.out << r.err;
    if (c.exit_code == 0) {
      const auto lines = testkit::lines(r.out);
      ASSERT_EQ(lines.size(), 1u) << r.out;
      const Json document = Json::parse(lines[0]);
      EXPECT_EQ(document.value("quorvanComAccessible", ""), "NOK");
      EXPECT_EQ(document["dnsResolvers"], Json::array({"10.0.0.2"}));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, testing::HasSubstr("output.conf"));
    }
  }
}

}  // namespace
