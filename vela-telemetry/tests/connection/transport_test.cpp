// The HTTP transport against real servers on loopback: plain and TLS cpp-httplib servers,
// tinyproxy with and without authentication, a listener that drops every connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "fixtures.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tinyproxy.hpp"
#include "utils/http_transport.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/proxy_settings.hpp"

namespace http = vela::utils::http;
using http::TransportError;
using Kind = TransportError::Kind;

namespace {

std::string random_bytes(std::size_t size) {
  std::mt19937 gen(42);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Answers every method on every path with the request's method, body and remote port, so a
// test can see what arrived and on which connection.
void serve_echo(fixtures::Server& server) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_header("X-Remote-Port", std::to_string(req.remote_port));
    res.set_header("X-Had-Expect", req.has_header("Expect") ? "yes" : "no");
    res.set_header("X-Via", req.get_header_value("Via"));
    res.set_content(req.body, "application/octet-stream");
  };
  server.http().Get(".*", echo).Put(".*", echo).Post(".*", echo).Delete(".*", echo).Patch(".*", echo);
  server.http().set_keep_alive_max_count(1000);
}

http::Response get(http::Transport& transport, const std::string& url) {
  http::Request request;
  request.url = url;
  return transport.perform(request);
}

// Runs the request and returns the transport error it must raise.
TransportError failure_of(http::Transport& transport, const http::Request& request) {
  try {
    auto response = transport.perform(request);
    ADD_FAILURE() << "expected a transport error, got status " << response.status;
  } catch (const TransportError& e) {
    return e;
  }
  return TransportError(Kind::Other, "none");
}

}  // namespace

TEST(Transport, ReusesOneConnectionForSequentialRequests) {
  fixtures::CleanEnvironment env;
  fixtures::Server server;
  serve_echo(server);
  server.start();
  http::Transport transport;
  std::set<std::string> ports;
  for (int i = 0; i < 5; ++i) {
    auto response = get(transport, server.url("/r"));
    ASSERT_EQ(response.status, 200);
    ports.insert(*response.header("x-remote-port"));
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST(Transport, ThreadsShareOneTransportWithoutExtraConnections) {
  fixtures::CleanEnvironment env;
  fixtures::Server server;
  serve_echo(server);
  server.start();
  http::Transport transport;
  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  std::mutex mutex;
  std::set<std::string> ports;
  int ok = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        http::Request request;
        request.method = "POST";
        request.url = server.url("/t");
        request.body = std::to_string(t * 1000 + i);
        auto response = transport.perform(request);
        std::lock_guard lock(mutex);
        if (response.status == 200 && response.body == request.body) ++ok;
        ports.insert(*response.header("x-remote-port"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, kThreads * kRequests);
  // One connection per handle in use, never one per request.
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
}

TEST(Transport, ResponseHeadersAreLowerCasedAndLookedUpInAnyCase) {
  fixtures::CleanEnvironment env;
  fixtures::Server server;
  server.http().Get("/h", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Amz-Request-Id", "abc");
    res.set_header("ETag", "\"e1\"");
    res.status = 201;
  });
  server.start();
  http::Transport transport;
  auto response = get(transport, server.url("/h"));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  for (const auto& [name, value] : response.headers) {
    for (char c : name) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << name;
  }
  EXPECT_EQ(response.header("X-AMZ-REQUEST-ID"), "abc");
  EXPECT_EQ(response.header("etag"), "\"e1\"");
  EXPECT_FALSE(response.header("x-missing"));
}

TEST(Transport, SendsBodiesAndFileRangesAsTheyAre) {
  fixtures::CleanEnvironment env;
  testkit::TempDir dir;
  const std::string content = random_bytes(700 * 1024 + 13);
  auto file = dir.write("payload.bin", content);
  fixtures::Server server;
  serve_echo(server);
  server.start();
  http::Transport transport;

  struct Case {
    std::string method;
    std::string text_body;
    bool from_file;
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
    std::string expected;
  };
  const Case cases[] = {
      {"PUT", "", true, 0, std::nullopt, content},
      {"PUT", "", true, 5 * 1024 * 1024 / 10, 100000, content.substr(5 * 1024 * 1024 / 10, 100000)},
      {"POST", "", true, content.size() - 1, std::nullopt, content.substr(content.size() - 1)},
      {"PATCH", "", true, 17, 0, ""},
      {"POST", "{\"a\":1}", false, 0, std::nullopt, "{\"a\":1}"},
      {"PUT", "", false, 0, std::nullopt, ""},
      {"DELETE", "", false, 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.url = server.url("/upload?part=1");
    request.body = c.text_body;
    if (c.from_file) request.body_file = file;
    request.body_offset = c.offset;
    request.body_length = c.length;
    auto response = transport.perform(request);
    SCOPED_TRACE(c.method + " offset " + std::to_string(c.offset));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("x-method"), c.method);
    EXPECT_EQ(response.header("x-had-expect"), "no");
    EXPECT_TRUE(response.body == c.expected) << "body of " << response.body.size() << " bytes, expected "
                                             << c.expected.size();
  }
}

TEST(Transport, RefusesAFileRangeBeyondTheEndOfTheFile) {
  fixtures::CleanEnvironment env;
  testkit::TempDir dir;
  auto file = dir.write("small.bin", "0123456789");
  http::Transport transport;
  const std::pair<std::uint64_t, std::optional<std::uint64_t>> ranges[] = {{11, std::nullopt}, {5, 6}};
  for (const auto& [offset, length] : ranges) {
    http::Request request;
    request.method = "PUT";
    request.url = "http://127.0.0.1:" + std::to_string(fixtures::closed_port()) + "/x";
    request.body_file = file;
    request.body_offset = offset;
    request.body_length = length;
    auto error = failure_of(transport, request);
    EXPECT_EQ(error.kind(), Kind::Io);
    EXPECT_NE(std::string(error.what()).find("small.bin"), std::string::npos) << error.what();
  }
  http::Request missing;
  missing.method = "PUT";
  missing.url = "http://127.0.0.1:1/x";
  missing.body_file = dir / "absent.bin";
  EXPECT_EQ(failure_of(transport, missing).kind(), Kind::Io);
}

TEST(Transport, StreamsOnlyWholeSuccessfulAnswersIntoTheResponseFile) {
  fixtures::CleanEnvironment env;
  testkit::TempDir dir;
  const std::string big = random_bytes(3 * 1024 * 1024 + 7);
  fixtures::Server server;
  server.http().Get("/object", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.http().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
  });
  server.start();
  http::Transport transport;

  http::Request request;
  request.url = server.url("/object");
  request.response_file = dir / "object.bin";
  auto response = transport.perform(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(testkit::read_file(dir / "object.bin") == big);

  request.url = server.url("/empty");
  request.response_file = dir / "empty.bin";
  EXPECT_EQ(transport.perform(request).status, 204);
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.bin"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.bin"), 0u);

  // An error answer neither creates nor overwrites the file; its body is kept for the message.
  dir.write("kept.bin", "previous content");
  request.url = server.url("/missing");
  request.response_file = dir / "kept.bin";
  response = transport.perform(request);
  EXPECT_EQ(response.status, 404);
  EXPECT_NE(response.body.find("NoSuchKey"), std::string::npos);
  EXPECT_EQ(testkit::read_file(dir / "kept.bin"), "previous content");
  request.response_file = dir / "never.bin";
  EXPECT_EQ(transport.perform(request).status, 404);
  EXPECT_FALSE(std::filesystem::exists(dir / "never.bin"));

  // No partial files are left behind.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 3);
}

// A body reader sees the whole body in pieces with the status, and may stop a long answer early:
// that is no failure, and the status stays.
TEST(Transport, BodyReaderGetsThePiecesAndMayStopEarly) {
  fixtures::CleanEnvironment env;
  const std::string big = random_bytes(3 * 1024 * 1024 + 7);
  fixtures::Server server;
  server.http().Get("/object", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = req.get_header_value("Authorization") == "Basic dXNlcjpwYTpzcw==" ? 200 : 401;
    res.set_content(big, "application/octet-stream");
  });
  server.start();
  http::Transport transport;
  http::Request request;
  request.url = server.url("/object");
  request.basic_auth = std::make_pair("user", "pa:ss");
  std::string read;
  std::set<long> statuses;
  request.body_reader = [&](long status, std::string_view piece) {
    statuses.insert(status);
    read.append(piece);
    return true;
  };
  auto response = transport.perform(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(read == big);
  EXPECT_EQ(statuses, std::set<long>{200});

  int pieces = 0;
  request.basic_auth.reset();
  request.body_reader = [&](long, std::string_view) { return ++pieces < 2; };
  response = transport.perform(request);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(pieces, 2);

  request.aws_sigv4 = "aws:amz:us-east-1:s3";
  request.basic_auth = std::make_pair("user", "pa:ss");
  EXPECT_THROW(transport.perform(request), TransportError);
}

TEST(Transport, FailuresBelowHttpAreClearAndHideSecrets) {
  fixtures::CleanEnvironment env;
  fixtures::DroppingServer dropping;
  http::Transport transport;
  const int closed = fixtures::closed_port();
  struct Case {
    std::string url;
    Kind kind;
    std::string shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(dropping.port()) + "/bundle?X-Amz-Signature=sekrit-sig",
       Kind::Connect, "GET http://127.0.0.1:" + std::to_string(dropping.port()) + "/bundle: "},
      {"http://user:sekrit-pw@127.0.0.1:" + std::to_string(closed) + "/x", Kind::Connect,
       "GET http://127.0.0.1:" + std::to_string(closed) + "/x: "},
      {"127.0.0.1:" + std::to_string(closed), Kind::Other, "not an absolute"},
      {"ftp://127.0.0.1/file", Kind::Other, "unsupported scheme"},
      {"file:///etc/passwd", Kind::Other, "GET file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.url = c.url;
    auto error = failure_of(transport, request);
    const std::string text = error.what();
    SCOPED_TRACE(text);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_NE(text.find(c.shown), std::string::npos);
    EXPECT_EQ(text.find("sekrit"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(Transport, HeaderTextsCannotSmuggleExtraHeaderLines) {
  fixtures::CleanEnvironment env;
  http::Transport transport;
  const http::Headers smuggling[] = {{{"X-Stream", "a\r\nAuthorization: sekrit"}},
                                     {{"X-Stream\nAuthorization", "sekrit"}},
                                     {{"X-Stream: b", "c"}},
                                     {{"", "c"}}};
  for (const auto& headers : smuggling) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(fixtures::closed_port()) + "/x";
    request.headers = headers;
    auto error = failure_of(transport, request);
    const std::string text = error.what();
    EXPECT_EQ(error.kind(), Kind::Other) << text;
    EXPECT_NE(text.find("is not a single header line"), std::string::npos) << text;
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

TEST(Transport, TimeLimitsEndAStalledAnswer) {
  fixtures::CleanEnvironment env;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  fixtures::Server server;
  server.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    res.set_content("late", "text/plain");
  });
  server.start();
  http::Transport transport;

  http::Request by_read;
  by_read.url = server.url("/stall");
  by_read.read_timeout = std::chrono::milliseconds(1000);
  http::Request by_total;
  by_total.url = server.url("/stall");
  by_total.total_timeout = std::chrono::milliseconds(300);
  fixtures::FullListener full;
  http::Request by_connect;
  by_connect.url = "http://127.0.0.1:" + std::to_string(full.port()) + "/";
  by_connect.connect_timeout = std::chrono::milliseconds(500);
  auto error = failure_of(transport, by_connect);
  EXPECT_EQ(error.kind(), Kind::Timeout) << error.what();
  EXPECT_FALSE(error.established());
  EXPECT_STREQ(error.kind_name(), "ConnectTimeout");

  for (const auto* request : {&by_read, &by_total}) {
    auto read_error = failure_of(transport, *request);
    EXPECT_EQ(read_error.kind(), Kind::Timeout) << read_error.what();
    EXPECT_TRUE(read_error.established());
    EXPECT_STREQ(read_error.kind_name(), "ReadTimeout");
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
}

class TransportTls : public ::testing::Test {
 protected:
  void SetUp() override { pki_ = &fixtures::test_pki(); }
  const fixtures::Pki* pki_ = nullptr;
  fixtures::CleanEnvironment env_;
};

TEST_F(TransportTls, VerifiesServersAgainstTheChosenBundle) {
  fixtures::Server plain_tls(*pki_, false);
  serve_echo(plain_tls);
  plain_tls.start();
  fixtures::Server mutual_tls(*pki_, true);
  serve_echo(mutual_tls);
  mutual_tls.start();

  struct Case {
    std::string name;
    http::TlsConfig tls;
    std::string process_bundle;
    bool mutual;
    bool succeeds;
  };
  const auto& p = *pki_;
  const Case cases[] = {
      {"own CA", {true, p.ca_cert, "", "", ""}, "", false, true},
      {"process-wide CA", {true, "", "", "", ""}, p.ca_cert, false, true},
      {"given CA wins over process-wide", {true, p.other_ca_cert, "", "", ""}, p.ca_cert, false, false},
      {"unrelated CA", {true, p.other_ca_cert, "", "", ""}, "", false, false},
      {"built-in set", {true, "", "", "", ""}, "", false, false},
      {"no verification", {false, "", "", "", ""}, "", false, true},
      {"client certificate", {true, p.ca_cert, "", p.client_cert, p.client_key}, "", true, true},
      {"client certificate missing", {true, p.ca_cert, "", "", ""}, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vela::utils::process_env::set_ca_bundle(c.process_bundle);
    http::TransportSettings settings;
    settings.tls = c.tls;
    http::Transport transport(settings);
    http::Request request;
    request.url = (c.mutual ? mutual_tls : plain_tls).url("/tls");
    if (c.succeeds) {
      EXPECT_EQ(transport.perform(request).status, 200);
    } else {
      auto error = failure_of(transport, request);
      if (!c.mutual) {
        EXPECT_EQ(error.kind(), Kind::Tls) << error.what();
      }
    }
  }
}

// tinyproxy as the proxy of plain and TLS targets, with and without basic authentication.
class TransportProxy : public TransportTls {};

TEST_F(TransportProxy, PassesThroughTinyproxy) {
  fixtures::Server target(*pki_, false);
  serve_echo(target);
  target.start();
  fixtures::Server plain_target;
  serve_echo(plain_target);
  plain_target.start();
  testkit::Tinyproxy open_proxy;
  const std::string user = "agent";
  const std::string password = "s3cret-pw.1";
  testkit::Tinyproxy auth_proxy(std::make_pair(user, password));
  auto with_credentials = [&](const std::string& u, const std::string& pw) {
    return *vela::utils::ProxySettings(std::nullopt, auth_proxy.url(), u, pw).get_full_proxy_url();
  };

  struct Case {
    std::string name;
    std::string proxy_url;
    bool tls_target;
    long status;              // 0: a ProxyError is expected
    testkit::Tinyproxy* via;
  };
  const Case cases[] = {
      {"plain target", open_proxy.url(), false, 200, &open_proxy},
      {"TLS target through a tunnel", open_proxy.url(), true, 200, &open_proxy},
      {"authenticated, plain target", with_credentials(user, password), false, 200, &auth_proxy},
      {"authenticated, TLS target", with_credentials(user, password), true, 200, &auth_proxy},
      {"authenticated proxy written without a scheme", user + ":" + password + "@127.0.0.1:" +
       std::to_string(auth_proxy.port()), true, 200, &auth_proxy},
      // tinyproxy refuses bad credentials with 401 (not 407); for a plain target that is the answer.
      {"wrong password, plain target gets the refusal", with_credentials(user, "wrong-password"), false, 401,
       &auth_proxy},
      {"wrong password, TLS target", with_credentials(user, "wrong-password"), true, 0, &auth_proxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::TransportSettings settings;
    settings.proxy = http::ProxyConfig{c.proxy_url, ""};
    settings.tls.ca_bundle = pki_->ca_cert;
    http::Transport transport(settings);
    const int seen_before = c.via->requests_seen();
    http::Request request;
    request.url = (c.tls_target ? target : plain_target).url("/through");
    if (c.status == 0) {
      auto error = failure_of(transport, request);
      EXPECT_EQ(error.kind(), Kind::Proxy) << error.what();
      EXPECT_NE(std::string(error.what()).find("refused the tunnel with status 401"), std::string::npos)
          << error.what();
      EXPECT_EQ(std::string(error.what()).find("wrong-password"), std::string::npos);
    } else {
      EXPECT_EQ(transport.perform(request).status, c.status);
    }
    EXPECT_EQ(c.via->requests_seen(), seen_before + 1);
  }
}

TEST_F(TransportProxy, EnvironmentChoosesTheProxyAndTheNoProxyListBypassesIt) {
  fixtures::Server target;
  serve_echo(target);
  target.start();
  testkit::Tinyproxy proxy;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(fixtures::closed_port());
  namespace env = vela::utils::process_env;

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> variables;
    std::optional<http::ProxyConfig> config;
    bool through_proxy;
    bool succeeds;
  };
  const Case cases[] = {
      {"lower-case variable", {{"http_proxy", proxy.url()}}, std::nullopt, true, true},
      {"upper-case variable", {{"HTTP_PROXY", proxy.url()}}, std::nullopt, true, true},
      {"variable without a scheme", {{"http_proxy", proxy.url().substr(7)}}, std::nullopt, true, true},
      {"lower case wins", {{"http_proxy", proxy.url()}, {"HTTP_PROXY", dead_proxy}}, std::nullopt, true, true},
      {"other scheme's variable is not used", {{"https_proxy", dead_proxy}}, std::nullopt, false, true},
      {"no_proxy CIDR", {{"http_proxy", dead_proxy}, {"no_proxy", "10.0.0.0/8, 127.0.0.0/8"}}, std::nullopt,
       false, true},
      {"NO_PROXY host", {{"http_proxy", dead_proxy}, {"NO_PROXY", "127.0.0.1"}}, std::nullopt, false, true},
      {"dead proxy is a proxy error", {{"http_proxy", dead_proxy}}, std::nullopt, false, false},
      {"explicit proxy ignores the environment", {{"http_proxy", dead_proxy}}, http::ProxyConfig{proxy.url(), ""},
       true, true},
      {"explicit no-proxy list", {}, http::ProxyConfig{dead_proxy, ".example.com,127.0.0.1"}, false, true},
      {"explicit direct", {{"http_proxy", dead_proxy}}, http::ProxyConfig{"", ""}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::CleanEnvironment clean;
    for (const auto& [name, value] : c.variables) env::set(name, value);
    http::TransportSettings settings;
    settings.proxy = c.config;
    http::Transport transport(settings);
    const int seen_before = proxy.requests_seen();
    http::Request request;
    request.url = target.url("/env");
    if (c.succeeds) {
      auto response = transport.perform(request);
      EXPECT_EQ(response.status, 200);
    } else {
      EXPECT_EQ(failure_of(transport, request).kind(), Kind::Proxy);
    }
    EXPECT_EQ(proxy.requests_seen(), seen_before + (c.through_proxy ? 1 : 0));
  }
}

// An https proxy: a TLS server that answers absolute-form requests as a forward proxy would.
TEST_F(TransportProxy, SpeaksTlsToAnHttpsProxyVerifiedByItsOwnBundle) {
  fixtures::Server tls_proxy(*pki_, false);
  tls_proxy.http().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("proxied " + req.target, "text/plain");
  });
  tls_proxy.start();
  const std::string target = "http://target.invalid:8080/thing";
  const std::string proxy_url = "https://127.0.0.1:" + std::to_string(tls_proxy.port());
  struct Case {
    std::string proxy_ca;
    std::string ca;
    bool succeeds;
  };
  const Case cases[] = {
      {pki_->ca_cert, pki_->other_ca_cert, true},  // the proxy's bundle, not the server's, decides
      {"", pki_->ca_cert, true},                   // falls back to the server bundle
      {pki_->other_ca_cert, pki_->ca_cert, false},
  };
  for (const auto& c : cases) {
    http::TransportSettings settings;
    settings.proxy = http::ProxyConfig{proxy_url, ""};
    settings.tls.ca_bundle = c.ca;
    settings.tls.proxy_ca_bundle = c.proxy_ca;
    http::Transport transport(settings);
    http::Request request;
    request.url = target;
    if (c.succeeds) {
      auto response = transport.perform(request);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "proxied " + target);
    } else {
      auto error = failure_of(transport, request);
      EXPECT_TRUE(error.kind() == Kind::Tls || error.kind() == Kind::Proxy) << error.what();
    }
  }
}

// A password with characters that mean something in a URL survives the trip from
// ProxySettings through the proxy URL to the Proxy-Authorization header.
TEST(Transport, ProxyCredentialsArriveIntact) {
  fixtures::CleanEnvironment env;
  fixtures::Server proxy;
  std::string seen_authorization;
  proxy.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen_authorization = req.get_header_value("Proxy-Authorization");
    res.status = 200;
  });
  proxy.start();
  vela::utils::ProxySettings settings(std::nullopt, proxy.url(""), "agent", "p@ss:w/rd%1 x");
  http::TransportSettings transport_settings;
  transport_settings.proxy = http::ProxyConfig{*settings.get_full_proxy_url(), ""};
  http::Transport transport(transport_settings);
  EXPECT_EQ(get(transport, "http://target.invalid/x").status, 200);
  EXPECT_EQ(seen_authorization, "Basic YWdlbnQ6cEBzczp3L3JkJTEgeA==");
}

TEST(Transport, WireTraceShowsHeadsButNoSecrets) {
  fixtures::CleanEnvironment env;
  static testkit::TempDir logs;  // lives as long as the process logs into it
  vela::utils::LoggerSettings log_settings;
  log_settings.directory = logs.path();
  log_settings.console = false;
  vela::utils::setup_logger(log_settings);

  fixtures::Server proxy;
  proxy.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=sekrit-cookie");
    res.set_header("X-Request-Id", "req-1");
    res.set_content("sekrit-body", "text/plain");
  });
  proxy.start();
  http::TransportSettings settings;
  settings.wire_trace = true;
  settings.proxy = http::ProxyConfig{"http://agent:sekrit-pw@127.0.0.1:" + std::to_string(proxy.port()), ""};
  http::Transport transport(settings);
  http::Request request;
  request.url = "http://target.invalid/bundle?X-Amz-Signature=sekrit-sig";
  request.headers = {{"Authorization", "Bearer sekrit-token"}, {"x-pelion-auth", "sekrit-auth"},
                     {"X-Amz-Security-Token", "sekrit-session"}, {"Content-Type", "text/plain"}};
  ASSERT_EQ(transport.perform(request).status, 200);

  const std::string log = testkit::read_file(logs / "vela-telemetry.log");
  for (const char* expected : {"send: GET http://target.invalid/bundle?... HTTP/1.1", "send: Authorization: ***",
                               "send: Proxy-Authorization: ***", "send: Content-Type: text/plain",
                               "reply: HTTP/1.1 200 OK", "reply: Set-Cookie: ***", "reply: X-Request-Id: req-1"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  EXPECT_EQ(log.find("sekrit"), std::string::npos) << log;
  EXPECT_EQ(log.find("YWdlbnQ6c2Vrcml0LXB3"), std::string::npos) << log;
}

TEST(Transport, SignsWithAwsSignatureVersion4WithoutRevealingTheSecret) {
  fixtures::CleanEnvironment env;
  fixtures::Server server;
  httplib::Headers seen;
  server.http().Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    res.status = 200;
  });
  server.start();
  http::Transport transport;
  http::Request request;
  request.method = "PUT";
  request.url = server.url("/bucket/key.tar.gz");
  request.body = "data";
  request.headers = {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}};
  request.aws_sigv4 = "aws:amz:eu-west-1:s3";
  request.aws_credentials = "AKIDEXAMPLE:wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  ASSERT_EQ(transport.perform(request).status, 200);
  auto header = [&](const std::string& name) {
    auto it = seen.find(name);
    return it == seen.end() ? std::string() : it->second;
  };
  const std::string authorization = header("Authorization");
  EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0), 0u) << authorization;
  EXPECT_NE(authorization.find("/eu-west-1/s3/aws4_request"), std::string::npos);
  EXPECT_NE(authorization.find("SignedHeaders="), std::string::npos);
  EXPECT_NE(authorization.find("x-amz-content-sha256"), std::string::npos);
  EXPECT_NE(authorization.find("Signature="), std::string::npos);
  EXPECT_FALSE(header("X-Amz-Date").empty());
  for (const auto& [name, value] : seen) EXPECT_EQ(value.find("wJalrXUtnFEMI"), std::string::npos) << name;
}
