#include "utils/logging_agent_config.hpp"

#include <gtest/gtest.h>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/logging.hpp"

namespace vela::utils {
namespace {

TEST(LoggingAgentConfig, LineRules) {
  struct Case {
    std::string name, text;
    AgentConfigMap expected;
  };
  const std::string long_value(1 << 20, 'x');
  const Case cases[] = {
      {"quoted value, third word ignored", "  endpoint \"https://ingest.example/v1\" extra words\n",
       {{"endpoint", "https://ingest.example/v1"}}},
      {"section tags and comments skipped, sections flattened",
       "<match **>\n  @type s3\n  s3_bucket logs\n  <buffer>\n  s3_bucket other\n  </buffer>\n</match>\n# s3_region x\n",
       {{"@type", "s3"}, {"s3_bucket", "other"}}},
      {"single words and blank lines skipped", "\n\t\nblind_write\n   \n", {}},
      {"CRLF line ends and tabs", "s3_region\teu-west-1\r\nbucket  \"b1\"\r\n",
       {{"s3_region", "eu-west-1"}, {"bucket", "b1"}}},
      {"binary junk kept as bytes, never a crash",
       std::string("k\x01\xff v\xfe\x00z\n", 9) + "ok yes\n",
       {{std::string("k\x01\xff"), std::string("v\xfe\x00z", 4)}, {"ok", "yes"}}},
      {"a 1 MB line", "big " + long_value + "\nafter 1", {{"big", long_value}, {"after", "1"}}},
      {"quotes inside words removed", "proxy_password \"p\"a\"ss\"\n", {{"proxy_password", "pass"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_logging_agent_config(c.text), c.expected) << c.name;
}

TEST(LoggingAgentConfig, FolderChoiceAndEndpoint) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;  // created, in the order of the candidates
    std::string folder;                // expected choice
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"only the second folder", {"td-agent"}, "td-agent", "https://ingest/td-agent"},
      {"first folder wins", {"vela-logging-agent", "td-agent"}, "vela-logging-agent", "https://ingest/vela-logging-agent"},
      {"neither", {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    for (const auto& f : c.folders) {
      dir.write(f + "/output.conf", "<match>\n s3_bucket bucket-" + f + "\n</match>\n");
      dir.write(f + "/output_ingestra.conf", "endpoint https://ingest/" + f + "-logs\n");
      dir.write(f + "/ingestra_metering.conf", "endpoint \"https://ingest/" + f + "\" ignored\n");
    }
    LoggingAgentConfigHolder holder({dir / "vela-logging-agent", dir / "td-agent"});
    EXPECT_EQ(holder.config_dir(), c.folder.empty() ? std::filesystem::path() : dir / c.folder) << c.name;
    EXPECT_EQ(holder.get_ingestra_endpoint(), c.endpoint) << c.name;
    EXPECT_EQ(holder.is_any_ingestra_config(), c.endpoint.has_value()) << c.name;
    if (!c.folder.empty()) {
      EXPECT_EQ(holder.get_output_configs().at("s3_bucket"), "bucket-" + c.folder);
    }
  }
}

TEST(LoggingAgentConfig, EndpointFallsBackToTheIngestionFile) {
  testkit::TempDir dir;
  dir.write("agent/output_ingestra.conf", "endpoint https://logs\n");
  dir.write("agent/ingestra_metering.conf", "proxy_url http://p:1\n");
  LoggingAgentConfigHolder holder({dir / "agent"});
  EXPECT_EQ(holder.get_ingestra_endpoint(), "https://logs");
  EXPECT_TRUE(holder.get_output_configs().empty());
}

TEST(LoggingAgentConfig, ProxyFromTheMeteringFileElseTheIngestionFile) {
  testkit::TempDir logs;
  setup_logger({.directory = logs.path(), .console = false});
  struct Case {
    std::string name, ingestra, metering;
    std::optional<std::string> full_url, url;
    std::string warning;
  };
  const Case cases[] = {
      {"metering wins", "proxy_url http://other:1\n",
       "proxy_url http://proxy:3128\nproxy_username agent\nproxy_password \"s3cr:et@\"\n",
       "http://agent:s3cr%3Aet%40@proxy:3128", "http://proxy:3128", ""},
      {"ingestion file when metering is empty", "proxy_url https://proxy:8443\n", "",
       "https://proxy:8443", "https://proxy:8443", ""},
      {"metering without proxy hides the ingestion proxy", "proxy_url http://other:1\n", "endpoint https://e\n",
       std::nullopt, std::nullopt, ""},
      {"user without password", "", "proxy_url http://proxy:3128\nproxy_username u\n", "http://u:@proxy:3128",
       "http://proxy:3128", ""},
      {"no scheme: warned and ignored", "",
       "proxy_url agent:s3cr3t@proxy:3128\nproxy_username agent\nproxy_password s3cr3t\n", std::nullopt,
       std::nullopt, "Ignoring \"proxy_url\" of "},
      {"no ingestion configuration at all", "", "", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    if (!c.ingestra.empty()) dir.write("agent/output_ingestra.conf", c.ingestra);
    if (!c.metering.empty()) dir.write("agent/ingestra_metering.conf", c.metering);
    std::filesystem::create_directories(dir / "agent");
    LoggingAgentConfigHolder holder({dir / "agent"});
    auto proxy = holder.get_proxy_configs();
    EXPECT_EQ(proxy.has_value(), c.full_url.has_value()) << c.name;
    if (proxy && c.full_url) {
      EXPECT_EQ(proxy->get_full_proxy_url(), c.full_url) << c.name;
      EXPECT_EQ(proxy->get_url(), c.url) << c.name;
    }
    if (!c.warning.empty()) {
      std::string log = testkit::read_file(logs / "vela-telemetry.log");
      EXPECT_NE(log.find(" - WARNING - MainThread - " + c.warning + (dir / "agent/ingestra_metering.conf").string()),
                std::string::npos)
          << log;
    }
  }
  EXPECT_EQ(testkit::read_file(logs / "vela-telemetry.log").find("s3cr"), std::string::npos);
}

}  // namespace
}  // namespace vela::utils
