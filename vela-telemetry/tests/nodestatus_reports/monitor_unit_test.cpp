// The monitor's pieces in-process: configuration rules, the refresh cache's times, the basic
// authentication rule.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nodestatus/reports/basic_auth.hpp"
#include "nodestatus/reports/monitor_config.hpp"
#include "nodestatus/reports/salt_ping_cache.hpp"
#include "utils/yaml_json.hpp"

namespace {

using namespace vela::nodestatus;
using std::chrono::seconds;

// Parses the YAML text into JSON first and then applies the configuration rules to that JSON.
NodeStatusConfig parse(const std::string& yaml) { return parse_node_status_config(vela::utils::parse_yaml_as_json(yaml)); }

// Defaults come from an empty server section; the second document shows conversions: quoted
// numbers are accepted and trimmed, so ' 7 ' gives 7 seconds, and saltPing with only enabled keeps
// its own defaults of 300 and 600 seconds.
TEST(MonitorConfig, DefaultsAndConversions) {
  const NodeStatusConfig d = parse("server: {}\n");
  EXPECT_EQ(d.server.folder, "/var/lib/vela-nodestatus/report");
  EXPECT_EQ(d.server.data_folder, "/var/lib/vela-nodestatus/");
  EXPECT_EQ(d.server.port, 61888);
  EXPECT_EQ(d.server.host, "0.0.0.0");
  EXPECT_FALSE(d.server.auth.enabled());
  EXPECT_EQ(d.server.auth.hash, "simple");
  EXPECT_EQ(d.commands, std::vector<std::string>{"vela-telemetry nodestatus collect"});
  EXPECT_EQ(d.first_sleep, seconds(300));
  EXPECT_EQ(d.sleep_time, seconds(3600));
  EXPECT_TRUE(d.scheduled_salt_updates);
  EXPECT_EQ(d.salt_ping_cache_evict_seconds, 30);
  EXPECT_FALSE(d.salt_ping.has_value());

  const NodeStatusConfig c = parse(
      "server:\n  port: '8080'\n  host: 127.0.0.1\n  auth: {username: u, password: p, hash: sha256}\n"
      "commands: ['a b', c]\nfirstSleep: ' 7 '\nsleepTime: 9\nscheduledSaltUpdates: false\n"
      "saltPingCacheEvictSeconds: '0'\nsaltPing: {enabled: true}\n");
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_TRUE(c.server.auth.enabled());
  EXPECT_TRUE(c.server.auth.sha256());
  EXPECT_EQ(c.commands, (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(c.first_sleep, seconds(7));
  EXPECT_EQ(c.sleep_time, seconds(9));
  EXPECT_FALSE(c.scheduled_salt_updates);
  EXPECT_EQ(c.salt_ping_cache_evict_seconds, 0);
  ASSERT_TRUE(c.salt_ping_enabled());
  EXPECT_EQ(c.salt_ping->first_sleep, seconds(300));
  EXPECT_EQ(c.salt_ping->sleep_time, seconds(600));
}

// Each rejected value must raise a ConfigError whose message names the key path, with list items
// by index as in commands[1]; numbers must be whole and in range, and booleans must be real YAML
// booleans, not strings or 1.
TEST(MonitorConfig, BadValuesNameTheKey) {
  struct Case {
    const char* yaml;
    const char* key;
  } cases[] = {
      {"commands: [a]\n", "server"},
      {"server:\n", "server"},
      {"server: 5\n", "server"},
      {"server: {port: 0}\n", "server.port"},
      {"server: {port: 65536}\n", "server.port"},
      {"server: {port: http}\n", "server.port"},
      {"server: {port: 80.5}\n", "server.port"},
      {"server: {port: true}\n", "server.port"},
      {"server: {port: 99999999999999999999999}\n", "server.port"},
      {"server: {}\nfirstSleep: -1\n", "firstSleep"},
      {"server: {}\nsleepTime: 0\n", "sleepTime"},
      {"server: {}\nsaltPingCacheEvictSeconds: -5\n", "saltPingCacheEvictSeconds"},
      {"server: {}\nscheduledSaltUpdates: 'yes'\n", "scheduledSaltUpdates"},
      {"server: {}\nscheduledSaltUpdates: 1\n", "scheduledSaltUpdates"},
      {"server: {}\nsaltPing: {enabled: 'true'}\n", "saltPing.enabled"},
      {"server: {}\nsaltPing: {sleepTime: -1}\n", "saltPing.sleepTime"},
      {"server: {}\ncommands: 'vela-telemetry nodestatus collect'\n", "commands"},
      {"server: {}\ncommands: [a, '  ']\n", "commands[1]"},
      {"server: {auth: {username: u, password: 1234}}\n", "server.auth.password"},
      {"server: {folder: [a]}\n", "server.folder"},
  };
  // A configuration that parses counts as a failure, and any exception other than ConfigError
  // escapes and fails the test too.
  for (const auto& c : cases) {
    try {
      parse(c.yaml);
      ADD_FAILURE() << "accepted: " << c.yaml;
    } catch (const ConfigError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(std::string(c.key)), std::string::npos) << c.yaml << " -> " << text;
    }
  }
}

// config_warnings flags a server open to the network without a password and a sha256 password that
// does not look like a digest, without quoting the password.
TEST(MonitorConfig, WarningsAtStart) {
  auto warnings = [](const std::string& yaml) { return config_warnings(parse(yaml)); };
  EXPECT_EQ(warnings("server: {host: 127.0.0.1}\n").size(), 0u);
  EXPECT_EQ(warnings("server: {auth: {username: u, password: p}}\n").size(), 0u);
  // Open to the network without authentication.
  ASSERT_EQ(warnings("server: {}\n").size(), 1u);
  // A user name alone leaves the server open: both warnings.
  EXPECT_EQ(warnings("server: {auth: {username: u}}\n").size(), 2u);
  const std::string digest(64, 'a');
  EXPECT_EQ(warnings("server: {auth: {username: u, password: '" + digest + "', hash: sha256}}\n").size(), 0u);
  auto bad = warnings("server: {auth: {username: u, password: 'S3cret-Pw', hash: sha256}}\n");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].find("S3cret-Pw"), std::string::npos);
  // Sixty-four upper-case letters also get a warning, while sixty-four 'a' pass, so only
  // lower-case hex counts as a digest.
  EXPECT_EQ(warnings("server: {auth: {username: u, password: '" + std::string(64, 'A') +
                     "', hash: sha256}}\n").size(), 1u);
}

// should_refresh(t) is true on the first call, then only when t is more than the distance past the
// last refresh; equal or earlier times never refresh. After the refresh at 5 with distance 30, 35
// - 5 = 30 is not enough but 36 is.
TEST(SaltPingCache, TableOfTimes) {
  // Each row asks the same cache in turn: the time, the answer.
  struct Ask {
    std::int64_t t;
    bool refresh;
  };
  const std::vector<Ask> asks = {
      {5, true},     // the first request always refreshes, even soon after the clock's origin
      {5, false},    // same second
      {4, false},    // earlier
      {15, false},   // 10 s later with 30 s distance
      {35, false},   // exactly the distance is not enough
      {36, true},    // beyond it
      {36, false},
      {1000, true},
  };
  // The cache keeps its state from row to row, so the rows hold only in this order.
  SaltPingCache cache(30);
  for (const auto& a : asks) EXPECT_EQ(cache.should_refresh(a.t), a.refresh) << "t=" << a.t;

  // With distance 0, a second call in the same second still returns false, while any later second
  // refreshes.
  SaltPingCache no_distance(0);
  EXPECT_TRUE(no_distance.should_refresh(1));
  EXPECT_FALSE(no_distance.should_refresh(1));
  EXPECT_TRUE(no_distance.should_refresh(2));
}

// Sixteen threads ask at once and exactly one may be told to refresh, which requires the check and
// the update of the last refresh time to act as one step; twenty rounds make a race more likely to
// show.
TEST(SaltPingCache, OneOfManyConcurrentRequestsRefreshes) {
  for (int round = 0; round < 20; ++round) {
    SaltPingCache cache(30);
    std::atomic<int> yes{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (cache.should_refresh(100)) ++yes;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(yes.load(), 1);
  }
}

// Known-answer checks of lower-case hex SHA-256 for the empty string, a three-letter string and an
// input with bytes above 0x7F.
TEST(BasicAuth, EncryptStringIsSha256Hex) {
  EXPECT_EQ(encrypt_string(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(encrypt_string("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(encrypt_string("h\xc3\xa9"), "7dfbe0eab96510b11c9a2671d83019cd52953211294db5f917ffa0b7cc84f534");
}

TEST(BasicAuth, HeaderParsing) {
  // base64 of "user:pa:ss", "user", ":" and "user:".
  auto c = parse_basic_authorization("Basic dXNlcjpwYTpzcw==");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "user");
  EXPECT_EQ(c->password, "pa:ss");
  // The scheme name matches in any case, and any number of spaces may follow it.
  ASSERT_TRUE(parse_basic_authorization("basic   Og=="));
  EXPECT_TRUE(parse_basic_authorization("BASIC dXNlcjo=")->password.empty());
  // Rejected: no value, a missing or empty token, another scheme, decoded text with no colon,
  // broken padding or characters, and no space after the scheme.
  for (const char* bad : {"", "Basic", "Basic ", "Bearer dXNlcjpwYTpzcw==", "Basic dXNlcg==", "Basic dXNlcjpwYTpzcw=",
                          "Basic dXNlcjpw*Tpzcw==", "Basic ====", "BasicdXNlcjpwYTpzcw==", "Digest x"})
    EXPECT_FALSE(parse_basic_authorization(bad)) << bad;
}

TEST(BasicAuth, HashRule) {
  // Encodes user:password in standard base64 by hand, three bytes to four characters, with =
  // filling out a last group of one or two bytes; five input bytes give eight characters ending in
  // one =.
  auto header = [](const std::string& user, const std::string& password) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = user + ":" + password;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      unsigned n = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
      out += kAlphabet[(n >> 18) & 63];
      out += kAlphabet[(n >> 12) & 63];
      out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
    }
    return "Basic " + out;
  };
  // The sha256 rows store this digest as the password, so the client must send s3cret in plain.
  const std::string digest = encrypt_string("s3cret");
  // The rows show that capitalised SHA256 does not select the sha256 rule: it falls back to plain
  // comparison, so the digest itself is then the password.
  struct Case {
    AuthConfig config;
    std::optional<std::string> authorization;
    bool admitted;
  } cases[] = {
      {{}, std::nullopt, true},
      {{"admin", std::nullopt, "simple"}, std::nullopt, true},
      {{"admin", "s3cret", "simple"}, header("admin", "s3cret"), true},
      {{"admin", "s3cret", "simple"}, std::nullopt, false},
      {{"admin", "s3cret", "simple"}, header("root", "s3cret"), false},
      {{"admin", "s3cret", "simple"}, header("admin", "s3cret "), false},
      {{"admin", "s3cret", "md5"}, header("admin", "s3cret"), true},
      {{"admin", digest, "sha256"}, header("admin", "s3cret"), true},
      {{"admin", digest, "sha256"}, header("admin", digest), false},
      {{"admin", digest, "sha256"}, header("other", "s3cret"), false},
      {{"admin", digest, "SHA256"}, header("admin", digest), true},
      {{"admin", "s3cret", "simple"}, std::string("Basic !!"), false},
  };
  for (const auto& c : cases) {
    BasicAuth auth(c.config);
    // An absent header is passed as an empty optional, not as an empty string.
    std::optional<std::string_view> value;
    if (c.authorization) value = *c.authorization;
    EXPECT_EQ(auth.admits(value), c.admitted) << c.config.hash << " " << c.authorization.value_or("(none)");
  }
}

}  // namespace
