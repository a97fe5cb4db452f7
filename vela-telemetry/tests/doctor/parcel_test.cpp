/*
 * Tests the parcel check, which downloads an image catalog as JSON, picks the entry whose uuid
 * matches the requested image and reports each parcel URL it lists, one table per kind. A loopback
 * HTTP server serves both the catalog and the parcels. The fixture routes record each request
 * under a mutex, so a test can check that parcels were probed with HEAD and never fetched.
 * run_parcel_status captures stdout and turns an ExitRequest with code 1 into a flag, so each test
 * compares both the printed report and the exit outcome. SilentListener and a closed port supply
 * hosts that never answer or that refuse.
 */
#include "doctor/parcel.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/loopback_http.hpp"
#include "testkit/net.hpp"
#include "utils/exit_request.hpp"
#include "utils/host_name.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

const std::string kOk = utils::success_message("[OK]");
const std::string kNok = utils::fail_message("[NOK]");
constexpr const char* kImage = "0b7e5a4c-1111-4222-8333-944455556666";

// A loopback listener that takes connections into its backlog and never answers.
class SilentListener {
 public:
  // Binds to port 0 so the kernel picks a free port, then reads that port back with getsockname.
  // Connections complete into the backlog of 16 but are never accepted, so a client waits until
  // its own timeout runs out.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct ParcelRun {
  std::string out;
  bool exit_1 = false;
};

// Any other exception from parcel_status escapes this call. exit_1 stays false both when the check
// returns normally and when it exits with a code other than 1.
ParcelRun run_parcel_status(const ParcelStatusOptions& options) {
  ParcelRun run;
  testing::internal::CaptureStdout();
  try {
    parcel_status(options);
  } catch (const utils::ExitRequest& request) {
    run.exit_1 = request.code == 1;
  }
  // Read after the try block so the capture ends whichever way parcel_status left.
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

std::string start_line() {
  return "[START Validating the accessibility of the parcels on node " +
         utils::header_message(utils::host_name()) + "]\n\n";
}

class ParcelStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    // Every route records the request before answering; the handlers run on the server's threads,
    // hence the lock in record.
    s.Get("/catalog.json", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(catalog.dump(), "application/json");
    });
    // The number in the path is the status sent back, so /parcels/403/qm answers 403. The body
    // exists so that a GET would pull bytes the check must not download.
    s.Get(R"(/parcels/(\d+)/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
      res.set_content("parcel bytes the check must not download", "application/octet-stream");
    });
    server.start();
  }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    requests.push_back(req.method + " " + req.path);
  }

  std::string url(const std::string& path) const { return server.url() + path; }

  // 5 s for the catalog and 2 s per parcel; the per-parcel limit also bounds the wait on the
  // silent listener.
  ParcelStatusOptions options() const {
    return {.image_id = kImage, .catalog_url = url("/catalog.json"), .catalog_timeout = 5s, .parcel_timeout = 2s};
  }

  testkit::LoopbackHttpServer server;
  Json catalog;
  std::mutex mutex;
  std::vector<std::string> requests;
};

TEST_F(ParcelStatus, ChecksEachParcelOfTheImageWithoutDownloadingIt) {
  testkit::ClosedPort closed;
  SilentListener silent;
  // Only the entry whose uuid is kImage is read, so another-image's URL never shows up in
  // requests. Both repos are looked up by os_type, so the centos7 entry is ignored, and the
  // non-pair "bad" and the number 42 are skipped.
  catalog = {{"images",
              {{"orvex-images",
                Json::array({
                    {{"uuid", "another-image"}, {"os_type", "redhat8"}, {"repo", {{"redhat8", url("/parcels/200/other")}}}},
                    {{"uuid", kImage},
                     {"os_type", "redhat8"},
                     {"stack-details", {{"repo", {{"stack", {{"redhat8", url("/parcels/200/orvex")}, {"centos7", "x"}}}}}}},
                     {"repo", {{"redhat8", url("/parcels/403/qm")}}},
                     {"pre_warm_parcels", Json::array({Json::array({"spark", url("/parcels/200/spark")}),
                                                       Json::array({"kafka", url("/parcels/404/kafka")}), "bad"})},
                     {"pre_warm_csd", Json::array({closed.url() + "/csd.jar", silent.url("/csd2.jar"), 42})}},
                })}}}};
  const ParcelRun run = run_parcel_status(options());
  EXPECT_FALSE(run.exit_1);
  // In these expectations 403 shows [OK], while a 404 or an unreachable host shows [NOK]. The
  // tables come in the order ORVEX, QM, pre-warm, CSD, each followed by a blank line.
  const std::string expected =
      start_line() +
      utils::format_table({{url("/parcels/200/orvex"), kOk}}, {"ORVEX parcel URL", "Status"}) + "\n" +
      utils::format_table({{url("/parcels/403/qm"), kOk}}, {"QM parcel URL", "Status"}) + "\n" +
      utils::format_table({{url("/parcels/200/spark"), kOk}, {url("/parcels/404/kafka"), kNok}},
                          {"Pre warm parcel URL", "Status"}) + "\n" +
      // Nothing answering is a missing parcel too.
      utils::format_table({{closed.url() + "/csd.jar", kNok}, {silent.url("/csd2.jar"), kNok}},
                          {"CSD parcel URL", "Status"}) + "\n" +
      "[END parcel checks]\n";
  EXPECT_EQ(run.out, expected);
  // Handler threads write requests, so the lock is needed to read it. The list holds one GET for
  // the catalog, then HEAD in table order, and nothing for the CSD hosts, which never reach this
  // server.
  std::lock_guard lock(mutex);
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /catalog.json", "HEAD /parcels/200/orvex", "HEAD /parcels/403/qm",
                                                "HEAD /parcels/200/spark", "HEAD /parcels/404/kafka"}));
}

TEST_F(ParcelStatus, ImageWithoutParcelsOrWithWrongTypesSaysSo) {
  // Three catalogs: no images at all; the image with nothing but its uuid; and junk entries plus
  // the image with every field of the wrong type. Each must read as an image without parcels and
  // must not exit.
  const std::vector<Json> images = {
      Json::array(),
      Json::array({{{"uuid", kImage}}}),
      Json::array({"not an image", 5, {{"uuid", 7}},
                   {{"uuid", kImage}, {"os_type", 3}, {"repo", "x"}, {"pre_warm_parcels", {{"a", 1}}},
                    {"pre_warm_csd", "y"}, {"stack-details", Json::array()}}}),
  };
  for (const auto& list : images) {
    SCOPED_TRACE(list.dump());
    catalog = {{"images", {{"orvex-images", list}}}};
    const ParcelRun run = run_parcel_status(options());
    EXPECT_FALSE(run.exit_1);
    EXPECT_EQ(run.out, start_line() + "There are no parcels fount on the current image.\n[END parcel checks]\n");
  }
}

TEST_F(ParcelStatus, UnreadableCatalogEndsWithStatus1) {
  server.server().Get("/status500", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // The body is a valid empty catalog, so the 500 status alone must make this case fail.
    res.set_content(R"({"images": {"orvex-images": []}})", "application/json");
  });
  server.server().Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
    const std::string part = R"({"images": {"orvex-images": [{"uuid": ")";
    // The declared length is four times the chunk, but the provider writes one chunk and then
    // refuses, so the client receives a cut-off JSON document.
    res.set_content_provider(part.size() * 4, "application/json",
                             [part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops mid-answer
                               sink.write(part.data(), part.size());
                               return true;
                             });
  });
  server.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    // The 4096-byte pad alone makes the body exceed the catalog_max_bytes of 4096 set below.
    res.set_content(R"({"images": {"orvex-images": [], "pad": ")" + std::string(4096, 'x') + "\"}}",
                    "application/json");
  });
  server.server().Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>captive portal</html>", "text/html");
  });
  server.server().Get("/wrong-shape", [](const httplib::Request&, httplib::Response& res) {
    // Valid JSON, but images is an array and has no orvex-images key.
    res.set_content(R"({"images": [{"uuid": "x"}]})", "application/json");
  });
  testkit::ClosedPort closed;
  SilentListener silent;
  struct Case {
    std::string name, url;
  };
  const std::vector<Case> cases = {
      {"500", url("/status500")},           {"truncated", url("/truncated")},
      {"over the size cap", url("/huge")},  {"not JSON", url("/not-json")},
      {"wrong shape", url("/wrong-shape")}, {"refused", closed.url() + "/catalog.json"},
      {"silent", silent.url("/catalog.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParcelStatusOptions o = options();
    o.catalog_url = c.url;
    // One second keeps the silent case short; the 10 s bound below catches a check that ignores
    // its timeout.
    o.catalog_timeout = 1s;
    o.catalog_max_bytes = 4096;
    const auto started = std::chrono::steady_clock::now();
    const ParcelRun run = run_parcel_status(o);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(run.exit_1);
    // Every kind of failure gives the same message naming the URL, together with exit status 1.
    EXPECT_EQ(run.out, start_line() + "Failed to download image catalog. Please make sure that you can reach this URL: " +
                           c.url + "\n[END parcel checks]\n");
  }
}

}  // namespace
}  // namespace vela::doctor
