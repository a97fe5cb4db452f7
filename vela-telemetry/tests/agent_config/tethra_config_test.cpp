#include "utils/tethra_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testkit/env.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/agent_config_file.hpp"
#include "utils/logging.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;

// A certificate and its key made by openssl, as PEM texts.
struct Pem {
  std::string cert, key;
};

Pem make_pem(const testkit::TempDir& dir, const std::string& name) {
  auto key = dir / (name + ".key"), cert = dir / (name + ".crt");
  auto r = testkit::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                         "-out", cert.string(), "-subj", "/CN=" + name, "-days", "2"});
  if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return {testkit::read_file(cert), testkit::read_file(key)};
}

// The PEM text as a skyhop file holds it: a """ value over several lines.
std::string multi_line(const std::string& key, const std::string& pem) {
  std::string text = pem;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return key + " = \"\"\"" + text + "\"\"\"\n";
}

std::string one_line(const std::string& pem) {
  std::string out;
  for (char c : pem)
    if (c != '\n') out += c;
  return out;
}

// What openssl reads back from a file: the subject of each certificate, or the key's type.
testkit::RunResult openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run(argv);
}

struct Files {
  testkit::TempDir dir{"tethra"};
  fs::path v2() const { return dir / "tethrav2/config.toml"; }
  fs::path skyhop() const { return dir / "skyhop/config.toml"; }
  fs::path proxy() const { return dir / "vela/proxy.env"; }
  TethraSystemPaths system() const {
    return {dir / "reverse-tunnel-values-GATEWAY.sh", dir / "ssh/config", dir / "ssh/proxy_auth", dir / "certs"};
  }
  Files() { fs::create_directories(dir / "certs"); }
  TethraConfigHolder holder() const { return TethraConfigHolder(v2(), skyhop(), proxy(), system()); }
};

std::string log_text(const testkit::TempDir& logs) { return testkit::read_file(logs / "vela-telemetry.log"); }

TEST(TethraConfig, RelayHostAndPort) {
  struct Case {
    std::string url, host, port;
  };
  const Case cases[] = {
      {"https://relay.example.com", "relay.example.com", "443"},
      {"http://relay.example.com", "relay.example.com", "80"},
      {"https://relay.example.com:8443/path?a=b", "relay.example.com", "8443"},
      {"wss+https://relay:9000", "relay", "9000"},
      {"relay.example.com:7000", "relay.example.com", "7000"},
      {"relay.example.com", "relay.example.com", ""},
      {"https://[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[2001:db8::1]:8443", "2001:db8::1", "8443"},
      {"https://[2001:db8::1]/tunnel", "2001:db8::1", "443"},
      {"https://relay:notaport", "relay", ""},
      {"https://relay:70000", "relay", ""},
      {"https://[2001:db8::1", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay_host_and_port(c.url), std::make_pair(c.host, c.port)) << c.url;
}

TEST(TethraConfig, Version2ConfigLines) {
  Files f;
  testkit::write_file(f.v2(),
                      "# comment without equals\r\n"
                      "proxy = \"https://relay.example.com:8443/t?x=1\"\r\n"
                      "httpProxyURL=\"http://user:pa=ss@proxy:3128\"\n"
                      "token = abc==\n"
                      "proxy = \"https://relay2.example.com\"\n"
                      "  = orphan\n"
                      "trustedServerCertificatePath = \"\"\"/not/multi\"\"\"\n");
  auto holder = f.holder();
  EXPECT_FALSE(holder.is_skyhop_config());
  EXPECT_TRUE(holder.is_v2());
  EXPECT_TRUE(holder.is_tethra_enabled());
  const std::map<std::string, std::string> expected = {{"proxy", "https://relay2.example.com"},
                                                       {"httpProxyURL", "http://user:pa=ss@proxy:3128"},
                                                       {"token", "abc=="},
                                                       {"trustedServerCertificatePath", "/not/multi"}};
  EXPECT_EQ(holder.v2_config(), expected);
  EXPECT_EQ(holder.get_host_and_port(), std::make_pair(std::string("relay2.example.com"), std::string("443")));
  EXPECT_EQ(holder.get_tethra_v2_url(), "https://relay2.example.com");
  auto proxy = holder.get_tethra_v2_proxy_settings();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->get_user(), "user");
  EXPECT_EQ(proxy->get_password(), "pa=ss");
  EXPECT_EQ(proxy->get_url(), "http://proxy:3128");
}

TEST(TethraConfig, SkyhopFilesWithMultiLineValuesAndNoProxy) {
  testkit::TempDir logs;
  setup_logger({.directory = logs.path(), .console = false});
  testkit::ScopedEnv env;
  env.unset("NO_PROXY").unset("no_proxy");
  Files f;
  testkit::write_file(f.v2(), "proxy = https://ignored-when-skyhop\n");
  testkit::write_file(f.skyhop(),
                      "relayServer = \"http://[2001:db8::7]\"\r\n"
                      "banner = \"\"\"first line\r\n"
                      "  second = line  \r\n"
                      "last\"\"\"\r\n"
                      "oneLine = \"\"\"done\"\"\"\n"
                      "after = 1\n"
                      "unfinished = \"\"\"never\n"
                      "closed\n");
  testkit::write_file(f.proxy(), "https_proxy=\"http://proxy:3128\"\nno_proxy=\"10.0.0.0/8,.internal\"\nOTHER=x=y\n");
  auto holder = f.holder();
  EXPECT_TRUE(holder.is_skyhop_config());
  const std::map<std::string, std::string> expected = {
      {"relayServer", "http://[2001:db8::7]"}, {"banner", "first linesecond = linelast"}, {"oneLine", "done"},
      {"after", "1"}, {"https_proxy", "http://proxy:3128"}, {"no_proxy", "10.0.0.0/8,.internal"}, {"OTHER", "x=y"}};
  EXPECT_EQ(holder.v2_config(), expected);
  EXPECT_EQ(holder.get_host_and_port(), std::make_pair(std::string("2001:db8::7"), std::string("80")));
  EXPECT_EQ(std::getenv("NO_PROXY"), std::string("10.0.0.0/8,.internal"));
  EXPECT_EQ(std::getenv("no_proxy"), std::string("10.0.0.0/8,.internal"));
  ASSERT_TRUE(holder.get_tethra_v2_proxy_settings());
  EXPECT_EQ(holder.get_tethra_v2_proxy_settings()->get_url(), "http://proxy:3128");
  const std::string log = log_text(logs);
  EXPECT_NE(log.find("DEBUG - MainThread - Found multiline config with name banner"), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG - MainThread - The multi-line value of unfinished is not closed at the end of " +
                     f.skyhop().string() + "; it is ignored."),
            std::string::npos)
      << log;
}

TEST(TethraConfig, ProxyWithoutSchemeIsWarnedAboutAndIgnored) {
  testkit::TempDir logs;
  setup_logger({.directory = logs.path(), .console = false});
  Files f;
  testkit::write_file(f.v2(), "proxy = https://relay\nhttpProxyURL = agent:s3cr3t@proxy:3128\n");
  auto holder = f.holder();
  EXPECT_FALSE(holder.get_tethra_v2_proxy_settings());
  const std::string log = log_text(logs);
  EXPECT_NE(log.find("WARNING - MainThread - Ignoring \"httpProxyURL\" of " + f.v2().string() +
                     ": the proxy URL has no scheme"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

TEST(TethraConfig, Version1TunnelFileAndSshFiles) {
  struct Case {
    std::string name, ssh_config, proxy_auth;
    std::optional<std::string> host, port, user, password;
  };
  const Case cases[] = {
      {"corkscrew line and credentials with a colon in the password",
       "Host gw\n  ProxyCommand /usr/bin/corkscrew  bad 1\n  ProxyCommand /usr/bin/corkscrew proxy.local 3128 %h %p\n",
       "agent:pa:ss  \n", "proxy.local", "3128", "agent", "pa:ss"},
      {"no matching line, user only", "Host gw\n  ProxyCommand /usr/bin/nc %h %p\n", "agent\n", std::nullopt,
       std::nullopt, "agent", std::nullopt},
      {"no ssh files", "", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Files f;
    testkit::write_file(f.system().tunnel_file,
                        "TETHRA_HOST=gw.example.com  \r\nTETHRA_SSH_PORT=8022\nNAME=\"quoted value\"\nno equals\n");
    if (!c.ssh_config.empty()) testkit::write_file(f.system().ssh_config, c.ssh_config);
    if (!c.proxy_auth.empty()) testkit::write_file(f.system().proxy_auth, c.proxy_auth);
    auto holder = f.holder();
    EXPECT_FALSE(holder.is_v2()) << c.name;
    EXPECT_TRUE(holder.is_tethra_enabled()) << c.name;
    EXPECT_EQ(holder.get_host_and_port(), std::make_pair(std::string("gw.example.com"), std::string("8022")));
    EXPECT_EQ(holder.v1_config().at("NAME"), "\"quoted value\"");
    auto proxy = holder.get_tethra_v1_proxy_settings();
    EXPECT_EQ(proxy.host, c.host) << c.name;
    EXPECT_EQ(proxy.port, c.port) << c.name;
    EXPECT_EQ(proxy.user, c.user) << c.name;
    EXPECT_EQ(proxy.password, c.password) << c.name;
  }
}

TEST(TethraConfig, Version2WinsAndTheTunnelFileIsNotRead) {
  Files f;
  testkit::write_file(f.v2(), "proxy = relay:7000\n");
  testkit::write_file(f.system().tunnel_file, "TETHRA_HOST=gw\n");
  auto holder = f.holder();
  EXPECT_TRUE(holder.is_v2());
  EXPECT_TRUE(holder.v1_config().empty());
  EXPECT_EQ(holder.get_host_and_port(), std::make_pair(std::string("relay"), std::string("7000")));

  Files none;
  auto empty = none.holder();
  EXPECT_FALSE(empty.is_tethra_enabled());
  EXPECT_EQ(empty.get_host_and_port(), std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(empty.get_tethra_v2_url());
}

TEST(TethraConfig, FilesThatAreNotRegularFilesAreClearErrors) {
  Files f;
  fs::create_directories(f.v2());
  EXPECT_THROW(f.holder(), ConfigReadError);
  Files big;
  testkit::write_file(big.v2(), std::string(AGENT_CONFIG_MAX_BYTES + 1, 'a'));
  EXPECT_THROW(big.holder(), ConfigReadError);
}

TEST(WriteCert, RebuildsEveryBlockWith79CharacterLines) {
  testkit::TempDir dir;
  Pem a = make_pem(dir, "a"), b = make_pem(dir, "b");
  auto joined = one_line;  // as a skyhop value: lines joined with nothing
  struct Case {
    std::string name, text;
    std::vector<std::string> openssl_check;  // run on the written file; {} = nothing written
    std::string expect_out;
  };
  const Case cases[] = {
      {"certificate", joined(a.cert), {"x509", "-noout", "-subject", "-in"}, "subject=CN = a\n"},
      {"key", joined(a.key), {"pkey", "-noout", "-text", "-in"}, "Private-Key: (2048 bit, 2 primes)"},
      {"chain of two", joined(a.cert) + joined(b.cert),
       {"storeutl", "-noout", "-certs"}, "Total found: 2"},
      {"chain with line breaks and junk between blocks", a.cert + "junk\r\n" + b.cert,
       {"storeutl", "-noout", "-certs"}, "Total found: 2"},
      {"broken block left out, good one kept", joined(a.cert).substr(0, 300) + joined(b.cert),
       {"storeutl", "-noout", "-certs"}, "Total found: 1"},
      {"no end line", joined(a.cert).substr(0, 300), {}, ""},
      {"mismatched end line", "-----BEGIN CERTIFICATE-----QUJD-----END PRIVATE KEY-----", {}, ""},
      {"dashes only", "-----", {}, ""},
  };
  for (const auto& c : cases) {
    auto formatted = format_cert(c.text);
    ASSERT_EQ(formatted.has_value(), !c.openssl_check.empty()) << c.name;
    if (!formatted) continue;
    EXPECT_NE(formatted->back(), '\n') << c.name;
    for (const auto& line : testkit::lines(*formatted))
      if (line.rfind("-----", 0) != 0) {
        EXPECT_LE(line.size(), 79u) << c.name;
      }
    auto file = PrivateFile::create(dir.path(), "cert-", ".pem");
    ASSERT_TRUE(TethraConfigHolder::write_cert(c.text, file, "relayServerCertificate")) << c.name;
    EXPECT_EQ(testkit::read_file(file.path()), *formatted);
    std::vector<std::string> args = c.openssl_check;
    args.push_back(file.path().string());
    auto r = openssl(args);
    EXPECT_NE((r.out + r.err).find(c.expect_out), std::string::npos) << c.name << ": " << r.out << r.err;
  }
  // The body lines are 79 characters but the last of each block.
  auto lines = testkit::lines(*format_cert(joined(a.cert)));
  ASSERT_GT(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 79u) << i;
  EXPECT_EQ(format_cert("no markers\nat all"), "no markers\nat all");
}

TEST(TethraCerts, PrivateFilesRemovedInEveryModeAndOnEveryPath) {
  testkit::TempDir logs;
  setup_logger({.directory = logs.path(), .console = false});
  testkit::TempDir pems;
  Pem a = make_pem(pems, "a");
  for (bool skyhop : {true, false}) {
    Files f;
    std::string ca_key = skyhop ? "relayServerCertificate" : "trustedServerCertificatePath";
    std::string cert_key = skyhop ? "clientAuthenticationCertificate" : "certificatePath";
    std::string key_key = skyhop ? "clientAuthenticationKey" : "keyPath";
    // The skyhop file holds PEM values over several lines, the version 2 file on one line.
    auto value = [skyhop](const std::string& key, const std::string& pem) {
      return skyhop ? multi_line(key, pem) : key + " = \"" + one_line(pem) + "\"\n";
    };
    std::string text = value(ca_key, a.cert) + value(key_key, a.key) + cert_key + " = \"" +
                       (pems / "a.crt").string() + "\"\n";
    testkit::write_file(skyhop ? f.skyhop() : f.v2(), text);
    fs::path ca, key;
    {
      auto holder = f.holder();
      auto certs = holder.get_tethra_v2_certs();
      ASSERT_TRUE(certs.ca_cert && certs.client_key && certs.client_cert) << skyhop;
      EXPECT_EQ(*certs.client_cert, pems / "a.crt");
      ca = *certs.ca_cert;
      key = *certs.client_key;
      EXPECT_EQ(ca.parent_path(), f.dir / "certs");
      EXPECT_EQ(ca.filename().string().rfind(ca_key + "-", 0), 0u) << ca;
      EXPECT_TRUE(ca.filename().string().ends_with("-tmp.crt")) << ca;
      EXPECT_TRUE(key.filename().string().ends_with("-tmp.key")) << key;
      for (const auto& p : {ca, key}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
      }
      EXPECT_EQ(openssl({"x509", "-noout", "-subject", "-in", ca.string()}).out, "subject=CN = a\n");
      EXPECT_EQ(openssl({"pkey", "-noout", "-in", key.string()}).exit_code, 0);
      // A second call writes new files under new names; both sets go on cleanup.
      auto again = holder.get_tethra_v2_certs();
      EXPECT_NE(*again.ca_cert, ca);
      if (skyhop) {
        holder.cleanup_skyhop_tmp_certs();
        EXPECT_FALSE(fs::exists(ca));
        EXPECT_FALSE(fs::exists(*again.ca_cert));
      }
    }
    // Without cleanup (version 2 mode, or an exception on the way) the holder removes them.
    EXPECT_FALSE(fs::exists(ca)) << skyhop;
    EXPECT_FALSE(fs::exists(key)) << skyhop;
    EXPECT_TRUE(fs::is_empty(f.dir / "certs")) << skyhop;
  }
  const std::string log = log_text(logs);
  EXPECT_NE(log.find("Cacert value is multiline for relayServerCertificate. Writing content to "), std::string::npos);
  EXPECT_NE(log.find("Key value is multiline for keyPath. Writing content to "), std::string::npos);
  EXPECT_NE(log.find("Deleting temporal "), std::string::npos);
  // Neither the key nor the certificate body reaches the log.
  EXPECT_EQ(log.find(a.key.substr(40, 40)), std::string::npos);
  EXPECT_EQ(log.find(a.cert.substr(40, 40)), std::string::npos);
}

TEST(TethraCerts, MissingPathsAndBrokenPemGiveNone) {
  testkit::TempDir logs;
  setup_logger({.directory = logs.path(), .console = false});
  Files f;
  testkit::write_file(f.skyhop(),
                      "relayServerCertificate = \"\"\"-----BEGIN CERTIFICATE-----\nQUJDRA==\n\"\"\"\n"
                      "clientAuthenticationCertificate = /no/such/file.crt\n"
                      "clientAuthenticationKey = \"-----BEGIN PRIVATE KEY-----c2VjcmV0LWtleQ==\"\n");
  auto holder = f.holder();
  auto certs = holder.get_tethra_v2_certs();
  EXPECT_FALSE(certs.ca_cert);
  EXPECT_FALSE(certs.client_cert);
  EXPECT_FALSE(certs.client_key);
  EXPECT_TRUE(fs::is_empty(f.dir / "certs"));
  const std::string log = log_text(logs);
  EXPECT_NE(log.find("ERROR - MainThread - The value of relayServerCertificate holds no complete PEM block"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR - MainThread - The value of clientAuthenticationKey holds no complete PEM block"),
            std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
}

}  // namespace
}  // namespace vela::utils
