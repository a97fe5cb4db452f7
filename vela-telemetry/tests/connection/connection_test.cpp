// Reachability tests and their effects on the process environment, against real servers,
// tinyproxy and no-proxy files.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fixtures.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tinyproxy.hpp"
#include "utils/connection.hpp"
#include "utils/aws_ec2_metadata.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"

namespace env = vela::utils::process_env;
using vela::utils::ConnectionCheck;
using vela::utils::connected;
using vela::utils::ProxySettings;
using Text = std::optional<std::string>;
using Variables = std::vector<std::pair<std::string, std::string>>;

namespace {

void set_all(const Variables& variables) {
  for (const auto& [name, value] : variables) env::set(name, value);
}

// The four proxy variables as they stand: HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy.
std::vector<Text> proxy_variables() {
  return {env::get("HTTPS_PROXY"), env::get("https_proxy"), env::get("HTTP_PROXY"), env::get("http_proxy")};
}

}  // namespace

TEST(InitNoProxy, FillsBothVariablesFromTheFileOnlyWhenTheEnvironmentHasNone) {
  testkit::TempDir dir;
  auto file = dir.write("proxy-whitelist.txt", "10.0.0.0/8\n\n   192.168.0.0/16  \n");
  auto blank = dir.write("blank.txt", "\n   \n");
  struct Case {
    std::string name;
    Variables variables;
    std::filesystem::path file;
    Text want_upper, want_lower;
  };
  const Case cases[] = {
      {"file fills both", {}, file, "10.0.0.0/8,192.168.0.0/16", "10.0.0.0/8,192.168.0.0/16"},
      {"no_proxy wins", {{"no_proxy", "a.org"}}, file, {}, "a.org"},
      {"NO_PROXY wins", {{"NO_PROXY", "b.org"}}, file, "b.org", {}},
      {"empty variables count as none", {{"NO_PROXY", ""}}, file, "10.0.0.0/8,192.168.0.0/16",
       "10.0.0.0/8,192.168.0.0/16"},
      {"blank file", {}, blank, {}, {}},
      {"missing file", {}, dir / "absent.txt", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::CleanEnvironment clean;
    set_all(c.variables);
    vela::utils::init_no_proxy(c.file);
    EXPECT_EQ(env::get("NO_PROXY"), c.want_upper);
    EXPECT_EQ(env::get("no_proxy"), c.want_lower);
  }
}

TEST(ConnectionHelpers, FindTheCaBundleAndAnyProxy) {
  testkit::TempDir dir;
  auto first = dir.write("first.pem", "x");
  auto second = dir.write("second.pem", "y");
  EXPECT_EQ(vela::utils::get_ssl_cert_file({dir / "absent.pem", first, second}), first.string());
  EXPECT_EQ(vela::utils::get_ssl_cert_file({dir / "absent.pem"}), std::nullopt);

  struct Case {
    Variables variables;
    Text want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTPS_PROXY", "a"}}, "a"},
      {{{"HTTPS_PROXY", "a"}, {"HTTP_PROXY", "b"}}, "b"},
      {{{"HTTP_PROXY", "b"}, {"https_proxy", "c"}}, "c"},
      {{{"HTTPS_PROXY", "a"}, {"https_proxy", "c"}, {"http_proxy", "d"}}, "d"},
  };
  for (const auto& c : cases) {
    fixtures::CleanEnvironment clean;
    set_all(c.variables);
    EXPECT_EQ(vela::utils::get_any_http_proxy(), c.want);
  }
}

TEST(ConnectionHelpers, UseProxySetsOneSchemeInTheWantedForm) {
  struct Case {
    std::string full;
    bool https_target, https_proxy;
    std::vector<Text> want;  // HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy
  };
  const std::string plain = "http://u:p@proxy:3128";
  const std::string tls = "https://u:p@proxy:3128";
  const Case cases[] = {
      {plain, true, true, {tls, tls, {}, {}}},
      {plain, true, false, {plain, plain, {}, {}}},
      {tls, false, false, {{}, {}, plain, plain}},
      {tls, false, true, {{}, {}, tls, tls}},
      {"proxy:3128", true, true, {"proxy:3128", "proxy:3128", {}, {}}},
  };
  for (const auto& c : cases) {
    fixtures::CleanEnvironment clean;
    set_all({{"HTTPS_PROXY", "old"}, {"https_proxy", "old"}, {"HTTP_PROXY", "old"}, {"http_proxy", "old"}});
    vela::utils::use_proxy(c.full, vela::utils::redact_proxy_url(c.full), c.https_target, c.https_proxy);
    EXPECT_EQ(proxy_variables(), c.want) << c.full;
  }
}

class Connected : public ::testing::Test {
 protected:
  fixtures::CleanEnvironment clean_;
  testkit::TempDir dir_;
  const fixtures::Pki& pki_ = fixtures::test_pki();
  const std::string dead_proxy_ = "http://127.0.0.1:" + std::to_string(fixtures::closed_port());
  ConnectionCheck check(std::optional<std::string> ca_file = std::nullopt) {
    ConnectionCheck check;
    // Short enough that a TLS greeting to a plain proxy, which never answers it, ends soon.
    check.timeout = std::chrono::seconds(1);
    check.ca_file = std::move(ca_file);
    check.no_proxy_file = dir_ / "no-such-whitelist.txt";
    return check;
  }
};

TEST_F(Connected, AnyHttpAnswerIsReachableAndEveryFailureIsNot) {
  fixtures::Server plain;
  plain.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  plain.start();
  fixtures::Server tls(pki_, false);
  tls.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  tls.start();
  fixtures::DroppingServer dropping;
  const std::string closed = "http://127.0.0.1:" + std::to_string(fixtures::closed_port()) + "/";

  EXPECT_TRUE(connected(plain.url("/missing"), check()));
  EXPECT_TRUE(connected(tls.url("/error"), check(pki_.ca_cert.string())));
  EXPECT_EQ(env::ca_bundle(), pki_.ca_cert.string());  // stays for the rest of the process
  EXPECT_TRUE(connected(tls.url("/error"), check()));  // the bundle chosen before still serves

  env::set_ca_bundle("");
  EXPECT_FALSE(connected(tls.url("/"), check(pki_.other_ca_cert.string())));
  EXPECT_FALSE(connected(closed, check()));
  EXPECT_FALSE(connected("http://127.0.0.1:" + std::to_string(dropping.port()) + "/", check()));
  EXPECT_FALSE(connected("127.0.0.1:1", check()));
  EXPECT_FALSE(connected("http://bad host/", check()));
}

TEST_F(Connected, ChoosesTheFirstCaBundleCandidateWhenNoneIsSet) {
  fixtures::Server tls(pki_, false);
  tls.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  tls.start();
  const std::vector<std::filesystem::path> candidates{dir_ / "absent.crt", pki_.ca_cert, pki_.other_ca_cert};
  EXPECT_TRUE(vela::utils::smart_connection_check(tls.url("/"), std::chrono::seconds(5), std::nullopt,
                                                  std::nullopt, candidates));
  EXPECT_EQ(env::ca_bundle(), pki_.ca_cert.string());
}

TEST_F(Connected, PresentsTheClientCertificate) {
  fixtures::Server mutual(pki_, true);
  mutual.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  mutual.start();
  auto with_cert = check(pki_.ca_cert.string());
  EXPECT_FALSE(connected(mutual.url("/"), with_cert));
  with_cert.client_cert = vela::utils::ClientCertificate{pki_.client_cert, pki_.client_key};
  EXPECT_TRUE(connected(mutual.url("/"), with_cert));
}

// Targets that only a proxy can reach: the server answers connections from 127.0.0.2 alone,
// and tinyproxy makes its outgoing connections from there.
TEST_F(Connected, TriesTheProxyInBothFormsWhenTheDirectWayFails) {
  fixtures::PeerCheckingServer target("127.0.0.2");
  testkit::Tinyproxy proxy(std::nullopt, "127.0.0.2");
  const std::string plain = proxy.url();
  const std::string tls = "https://127.0.0.1:" + std::to_string(proxy.port());
  const std::string dead_tls_proxy = "https://" + dead_proxy_.substr(7);

  struct Case {
    std::string name;
    Variables variables;
    std::optional<std::string> ca_file;
    bool reachable;
    int direct_attempts;
    std::vector<Text> after;  // HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy
  };
  const Case cases[] = {
      {"selected proxy: no direct attempt", {{"http_proxy", plain}}, {}, true, 0, {{}, {}, plain, plain}},
      {"proxy for the other scheme: direct first, then the proxy", {{"HTTPS_PROXY", plain}}, {}, true, 1,
       {{}, {}, plain, plain}},
      {"https form preferred, http form works", {{"HTTPS_PROXY", plain}}, pki_.ca_cert.string(), true, 1,
       {{}, {}, plain, plain}},
      {"https proxy URL tried as http too", {{"HTTPS_PROXY", tls}}, {}, true, 1, {{}, {}, plain, plain}},
      {"dead proxy: the https form is the last one tried", {{"HTTP_PROXY", dead_proxy_}}, {}, false, 0,
       {{}, {}, dead_tls_proxy, dead_tls_proxy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::CleanEnvironment clean;
    set_all(c.variables);
    const int dropped_before = target.dropped();
    EXPECT_EQ(connected(target.url("/"), check(c.ca_file)), c.reachable);
    EXPECT_EQ(target.dropped() - dropped_before, c.direct_attempts);
    EXPECT_EQ(proxy_variables(), c.after);
  }
}

TEST_F(Connected, UsesGivenProxySettingsWithCredentials) {
  fixtures::Server tls(pki_, false);
  tls.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  tls.start();
  fixtures::PeerCheckingServer plain_target("127.0.0.2");
  testkit::Tinyproxy proxy(std::make_pair(std::string("agent"), std::string("s3cret-pw")), "127.0.0.2");

  struct Case {
    std::string name;
    std::string url;
    std::string password;
    bool reachable;
  };
  const Case cases[] = {
      {"TLS target", tls.url("/"), "s3cret-pw", true},
      {"plain target", plain_target.url("/"), "s3cret-pw", true},
      {"TLS target, wrong password", tls.url("/"), "wrong-pw", false},
      // The proxy's refusal is an HTTP answer, and any answer counts.
      {"plain target, wrong password", plain_target.url("/"), "wrong-pw", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::CleanEnvironment clean;
    auto request = check(pki_.ca_cert.string());
    if (c.url.rfind("http://", 0) == 0) request.ca_file.reset();
    request.proxy = ProxySettings(std::nullopt, proxy.url(), "agent", c.password);
    const int seen_before = proxy.requests_seen();
    EXPECT_EQ(connected(c.url, request), c.reachable);
    EXPECT_GE(proxy.requests_seen(), seen_before + 1);
  }
}

TEST_F(Connected, ClearsProxiesOrBypassesThemByTheNoProxyFile) {
  fixtures::Server plain;
  plain.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  plain.start();
  auto whitelist = dir_.write("proxy-whitelist.txt", "10.0.0.0/8\n127.0.0.0/8\n");

  set_all({{"HTTPS_PROXY", dead_proxy_}, {"http_proxy", dead_proxy_}});
  EXPECT_FALSE(connected(plain.url("/"), check()));

  set_all({{"HTTPS_PROXY", dead_proxy_}, {"http_proxy", dead_proxy_}});
  auto bypass = check();
  bypass.no_proxy_file = whitelist;
  EXPECT_TRUE(connected(plain.url("/"), bypass));
  EXPECT_EQ(env::get("no_proxy"), "10.0.0.0/8,127.0.0.0/8");

  fixtures::CleanEnvironment fresh;
  set_all({{"HTTPS_PROXY", dead_proxy_}, {"https_proxy", dead_proxy_}, {"HTTP_PROXY", dead_proxy_},
           {"http_proxy", dead_proxy_}});
  auto cleared = check();
  cleared.clear_proxy = true;
  EXPECT_TRUE(connected(plain.url("/"), cleared));
  EXPECT_EQ(proxy_variables(), std::vector<Text>(4));
}

TEST_F(Connected, RetriesOnceAfterAReadTimeout) {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int arrivals = 0;
  fixtures::Server stalled;
  stalled.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++arrivals;
    cv.wait(lock, [&] { return released; });
    res.status = 200;
  });
  stalled.start();
  auto quick = check();
  quick.timeout = std::chrono::seconds(1);
  EXPECT_FALSE(connected(stalled.url("/"), quick));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(arrivals, 2);
    released = true;
  }
  cv.notify_all();
}

TEST_F(Connected, CheckConnectionEndsWithStatusOneWhenUnreachable) {
  // The fixed no-proxy file is absent on build machines; the outcome does not depend on it here.
  const std::string closed = "http://127.0.0.1:" + std::to_string(fixtures::closed_port()) + "/";
  try {
    vela::utils::check_connection(closed);
    ADD_FAILURE() << "no exit request";
  } catch (const vela::utils::ExitRequest& request) {
    EXPECT_EQ(request.code, 1);
  }
}

// The debug lines of the log file, in order, so an operator can follow each decision.
TEST_F(Connected, ExplainsEachStepInTheLogWithoutCredentials) {
  static testkit::TempDir logs;  // lives as long as the process logs into it
  vela::utils::LoggerSettings log_settings;
  log_settings.directory = logs.path();
  log_settings.console = false;
  vela::utils::setup_logger(log_settings);
  auto log_since = [&](std::size_t offset) { return testkit::read_file(logs / "vela-telemetry.log").substr(offset); };
  auto log_size = [&] {
    std::error_code ec;
    auto size = std::filesystem::file_size(logs / "vela-telemetry.log", ec);
    return ec ? std::size_t{0} : static_cast<std::size_t>(size);
  };

  fixtures::PeerCheckingServer target("127.0.0.2");
  testkit::Tinyproxy proxy(std::nullopt, "127.0.0.2");
  const std::string port = std::to_string(proxy.port());
  const std::string with_credentials = "http://agent:sekrit-pw@127.0.0.1:" + port;
  const std::string url = target.url("/");
  env::set_ca_bundle(pki_.ca_cert.string());
  auto whitelist = dir_.write("proxy-whitelist.txt", "127.0.0.0/8\n");

  struct Case {
    std::string name;
    Variables variables;
    ConnectionCheck check;
    std::vector<std::string> lines;
  };
  auto base = check();
  auto given_proxy = base;
  given_proxy.proxy = ProxySettings(with_credentials);
  auto clearing = base;
  clearing.clear_proxy = true;
  auto whitelisted = base;
  whitelisted.no_proxy_file = whitelist;
  const Case cases[] = {
      {"direct first, then the proxy",
       {{"HTTPS_PROXY", with_credentials}},
       base,
       {"HTTPS_PROXY is set for " + url, "URL connection check will use " + pki_.ca_cert.string() + " cacert file.",
        "Not found http proxy for " + url + ". Trying without proxy first ...",
        "Connection error during connection check: GET " + url, "Now try proxies by setting http_proxy",
        "Proxy - use http_proxy=http://127.0.0.1:" + port}},
      {"given proxy settings", {}, given_proxy,
       {"Use HTTP_PROXY for checking " + url, "HTTP_PROXY is set for " + url, "http_proxy is set for " + url,
        "Found selected http proxy. Skipping connection check without proxy.",
        "Proxy - use http_proxy=http://127.0.0.1:" + port}},
      {"clearing", {{"HTTPS_PROXY", with_credentials}, {"http_proxy", with_credentials}}, clearing,
       {"HTTPS proxy will be cleared for checking " + url + " \n", "http proxy will be cleared for checking " + url + " \n"}},
      {"no-proxy file", {{"http_proxy", with_credentials}}, whitelisted,
       {"Found whitlisted address patterns in whitelist file (" + whitelist.string() + "): ['127.0.0.0/8']",
        url + " should bypass proxies"}},
      {"no-proxy variable", {{"http_proxy", with_credentials}, {"no_proxy", "127.0.0.1"}}, base,
       {"Found no proxy settings: 127.0.0.1", url + " should bypass proxies"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::CleanEnvironment clean;
    env::set_ca_bundle(pki_.ca_cert.string());
    set_all(c.variables);
    const auto offset = log_size();
    connected(url, c.check);
    const std::string log = log_since(offset);
    std::size_t position = 0;
    for (const auto& line : c.lines) {
      auto found = log.find(line, position);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      if (found != std::string::npos) position = found + line.size();
    }
    EXPECT_EQ(log.find("sekrit"), std::string::npos) << log;
    EXPECT_EQ(log.find(" - INFO - "), std::string::npos) << log;  // all of it is debug
  }

  const int closed = fixtures::closed_port();
  env::set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed));
  const auto offset = log_size();
  EXPECT_EQ(vela::utils::get_aws_instance_domain(false), std::nullopt);
  const std::string log = log_since(offset);
  for (const std::string& line :
       {std::string("Use ec2 metadata service without gathering metadata service token."),
        std::string("Connection to AWS EC2 Metadata timed out: ConnectionError"),
        "Is this an EC2 instance? Is the AWS metadata endpoint blocked or disabled? (http://127.0.0.1:" +
            std::to_string(closed) + "/)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}
