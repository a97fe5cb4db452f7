// Readers of the monitor never see half a report: while the Salt health report is rewritten 100
// times (the combined report, as every refresh writes it), concurrent requests for it always get
// a whole document of one generation.
#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nodestatus/monitor/monitor_server.hpp"
#include "nodestatus/reports/salt_report.hpp"
#include "testkit/net.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vela::nodestatus;

// Builds 500 pings whose hosts all begin with "gen-<g>-node-", so a reader can tell which
// generation a document came from; each host whose k is divisible by 3 is NOK.
telemetry::SaltMinionsHealth generation(int g) {
  telemetry::SaltMinionsHealth health;
  for (int k = 0; k < 500; ++k) {
    auto* d = health.add_pingresponses();
    d->set_host("gen-" + std::to_string(g) + "-node-" + std::to_string(k) + ".cluster.example.com");
    d->set_status(k % 3 ? telemetry::OK : telemetry::NOK);
  }
  return health;
}

TEST(MonitorReaders, WholeReportsDuringRefreshes) {
  testkit::TempDir dir("readers");
  fs::create_directories(dir / "data" / "report");
  NodeStatusConfig config;
  config.server.host = "127.0.0.1";
  config.server.folder = dir / "data" / "report";
  config.server.data_folder = dir / "data";
  std::unique_ptr<MonitorServer> server;
  // Tries up to five ports; bind throws when a port is taken, and only a server that bound is
  // kept.
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    config.server.port = testkit::port_for_child();
    auto candidate = std::make_unique<MonitorServer>(config, nullptr);
    try {
      candidate->bind();
      server = std::move(candidate);
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(server);
  // Writes generation 0 before start so the first request already finds a whole report.
  ASSERT_TRUE(concat_master_and_minions_and_keys(dir / "data", std::nullopt, generation(0), std::nullopt, false, false));
  server->start();

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      httplib::Client client("127.0.0.1", config.server.port);
      client.set_keep_alive(true);
      // A failed request, a non-200 answer, unparsable JSON, a wrong count or mixed generations
      // all count as broken; the generation is the first host's text before "-node-", and every
      // host must start with it.
      while (!done) {
        auto res = client.Get("/api/v1/salt");
        if (!res || res->status != 200) {
          ++broken;
          continue;
        }
        const auto doc = nlohmann::json::parse(res->body, nullptr, false);
        const auto& pings = doc.is_discarded() ? nlohmann::json() : doc["minions"]["pingResponses"];
        bool whole = pings.is_array() && pings.size() == 500;
        if (whole) {
          const std::string first = pings[0]["host"].get<std::string>();
          const std::string gen = first.substr(0, first.find("-node-"));
          for (const auto& p : pings) whole = whole && p["host"].get<std::string>().rfind(gen + "-node-", 0) == 0;
        }
        if (!whole) ++broken;
        ++reads;
      }
    });
  // Rewrites the report 100 times while the readers run, alternating the last argument so both of
  // its settings are exercised.
  for (int g = 1; g <= 100; ++g)
    ASSERT_TRUE(concat_master_and_minions_and_keys(dir / "data", std::nullopt, generation(g), std::nullopt, false, g % 2 == 0));
  done = true;
  for (auto& t : readers) t.join();
  server->stop();
  // More than 100 reads ensures that reading overlapped the rewrites.
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(broken.load(), 0);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir / "data" / "report"))
    EXPECT_EQ(entry.path().filename(), "salt_report.json");
}

}  // namespace
