// Building and splitting ProxySettings, the environment's proxy choice and no-proxy matching.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "utils/process_env.hpp"
#include "utils/proxy_settings.hpp"

using vela::utils::ProxySettings;
namespace env = vela::utils::process_env;
using Text = std::optional<std::string>;

TEST(ProxySettings, BuildsAndSplitsProxyUrls) {
  fixtures::CleanEnvironment clean;
  struct Case {
    std::string name;
    Text full, url, user, password;
    Text want_full, want_url, want_user, want_password;
    std::string want_host, want_port;
  };
  const Case cases[] = {
      {"user without password", {}, "http://proxy:3128", "u", {},
       "http://u:@proxy:3128", "http://proxy:3128", "u", "", "proxy", "3128"},
      {"user with empty password", {}, "http://proxy:3128", "u", "",
       "http://u:@proxy:3128", "http://proxy:3128", "u", "", "proxy", "3128"},
      {"full https URL with credentials", "https://name1:pw1@proxy:8443", {}, {}, {},
       "https://name1:pw1@proxy:8443", "https://proxy:8443", "name1", "pw1", "proxy", "8443"},
      {"no port means 80, also for https", {}, "https://proxy", {}, {},
       "https://proxy", "https://proxy", {}, {}, "proxy", "80"},
      {"credentials that need encoding survive the round trip", {}, "http://proxy:3128", "a@b", "p:w@d/%",
       "http://a%40b:p%3Aw%40d%2F%25@proxy:3128", "http://proxy:3128", "a@b", "p:w@d/%", "proxy", "3128"},
      {"a colon inside a written password is kept", "http://u:pa:ss@proxy:3128", {}, {}, {},
       "http://u:pa:ss@proxy:3128", "http://proxy:3128", "u", "pa:ss", "proxy", "3128"},
      {"user alone in a full URL", "http://u@proxy:3128", {}, {}, {},
       "http://u@proxy:3128", "http://proxy:3128", "u", "", "proxy", "3128"},
      {"given user replaces credentials in the proxy URL", {}, "http://old:x@proxy:1", "new", "p",
       "http://new:p@proxy:1", "http://proxy:1", "new", "p", "proxy", "1"},
      {"full URL without credentials", "http://proxy:3128/", {}, {}, {},
       "http://proxy:3128/", "http://proxy:3128/", {}, {}, "proxy", "3128"},
      {"credentials without a scheme leave everything but the full URL absent", "u:p@proxy:3128", {}, {}, {},
       "u:p@proxy:3128", {}, {}, {}, "", ""},
      {"IPv6 proxy", "http://[::1]:3128", {}, {}, {}, "http://[::1]:3128", "http://[::1]:3128", {}, {}, "::1",
       "3128"},
      {"nothing given and nothing in the environment", {}, {}, {}, {}, {}, {}, {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings settings(c.full, c.url, c.user, c.password);
    EXPECT_EQ(settings.get_full_proxy_url(), c.want_full);
    EXPECT_EQ(settings.get_url(), c.want_url);
    EXPECT_EQ(settings.get_user(), c.want_user);
    EXPECT_EQ(settings.get_password(), c.want_password);
    EXPECT_EQ(settings.get_host_and_port(), std::make_pair(c.want_host, c.want_port));
  }
}

TEST(ProxySettings, TakesTheFirstNonEmptyProxyVariable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    Text want;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", ""}, {"http_proxy", "http://d:1"}}, "http://d:1"},
      {{{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:1"}}, "http://a:1"},
      {{{"HTTP_PROXY", "http://b:1"}, {"https_proxy", "http://c:1"}}, "http://b:1"},
      {{{"https_proxy", "http://c:1"}, {"http_proxy", "http://d:1"}}, "http://c:1"},
      {{{"ALL_PROXY", "http://e:1"}}, {}},
  };
  for (const auto& c : cases) {
    fixtures::CleanEnvironment clean;
    for (const auto& [name, value] : c.variables) env::set(name, value);
    EXPECT_EQ(ProxySettings().get_full_proxy_url(), c.want);
  }
}

TEST(ProxySettings, RefusesAProxyUrlWithoutSchemeWithoutShowingCredentials) {
  const std::pair<std::string, Text> inputs[] = {
      {"proxy.example:3128", "sekrit-pw"},
      {"agent:sekrit-pw@proxy.example:3128", {}},
  };
  for (const auto& [url, password] : inputs) {
    try {
      ProxySettings settings(std::nullopt, url, "agent", password);
      ADD_FAILURE() << "accepted " << url;
    } catch (const vela::utils::ProxySettingsError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("has no scheme"), std::string::npos) << text;
      EXPECT_NE(text.find("proxy.example:3128"), std::string::npos) << text;
      EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
    }
  }
}

TEST(NoProxy, MatchesHostsDomainsAddressesAndRanges) {
  struct Case {
    std::string host;
    int port;
    std::string list;
    bool bypass;
  };
  const Case cases[] = {
      {"example.com", 443, "example.com", true},
      {"api.example.com", 443, "example.com", true},
      {"api.example.com", 443, ".example.com", true},
      {"example.com", 443, ".example.com", true},
      {"api.example.com", 443, "*.example.com", true},
      {"badexample.com", 443, "example.com", false},
      {"example.com.evil.org", 443, "example.com", false},
      {"EXAMPLE.com", 443, "example.COM", true},
      {"example.com.", 443, "example.com", true},
      {"anything.org", 80, "*", true},
      {"anything.org", 80, "", false},
      {"example.com", 443, " foo.org , example.com ", true},
      {"example.com", 443, "foo.org example.com", true},
      {"10.1.2.3", 80, "10.0.0.0/8", true},
      {"11.1.2.3", 80, "10.0.0.0/8", false},
      {"192.168.5.1", 80, "10.0.0.0/8,192.168.0.0/16", true},
      {"172.31.255.255", 80, "172.16.0.0/12", true},
      {"172.32.0.1", 80, "172.16.0.0/12", false},
      {"10.1.2.3", 80, "10.1.2.3/32", true},
      {"10.1.2.4", 80, "10.1.2.3/32", false},
      {"1.2.3.4", 80, "0.0.0.0/0", true},
      {"10.1.2.3", 80, "10.0.0.0/33", false},
      {"10.1.2.3", 80, "10.0.0.0/x", false},
      {"example.com", 80, "10.0.0.0/8", false},
      {"10.0.0.1", 80, "10.0.0.1", true},
      {"10.0.0.10", 80, "10.0.0.1", false},
      {"::1", 80, "::1", true},
      {"[::1]", 80, "0:0::1", true},
      {"fd00::5", 80, "fd00::/8", true},
      {"fe80::1", 80, "fd00::/8", false},
      {"10.0.0.1", 80, "::/0", false},
      {"example.com", 8080, "example.com:8080", true},
      {"example.com", 443, "example.com:8080", false},
      {"::1", 8080, "[::1]:8080", true},
      {"127.0.0.1", 80, "localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vela::utils::no_proxy_matches(c.host, c.port, c.list), c.bypass)
        << c.host << ":" << c.port << " against \"" << c.list << "\"";
  }
  EXPECT_TRUE(vela::utils::bypasses_proxy("https://u:p@API.example.com:8443/x?y=1", "example.com"));
  EXPECT_TRUE(vela::utils::bypasses_proxy("http://[fd00::1]/", "fd00::/16"));
  EXPECT_FALSE(vela::utils::bypasses_proxy("not a url", "*"));
}

TEST(NoProxy, EnvironmentChoosesTheProxyForTheUrlsScheme) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    std::string url;
    Text want;
  };
  const Case cases[] = {
      {{{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}}, "https://a.org", "http://low:1"},
      {{{"HTTPS_PROXY", "http://up:1"}}, "https://a.org", "http://up:1"},
      {{{"HTTPS_PROXY", "http://up:1"}}, "http://a.org", {}},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "a.org"}}, "http://www.a.org/x", {}},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "b.org"}}, "http://www.a.org/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "b.org"}, {"NO_PROXY", "a.org"}}, "http://a.org", "http://p:1"},
      {{{"ALL_PROXY", "http://all:1"}}, "https://a.org", "http://all:1"},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, "http://a.org", "http://up:1"},
  };
  for (const auto& c : cases) {
    fixtures::CleanEnvironment clean;
    for (const auto& [name, value] : c.variables) env::set(name, value);
    EXPECT_EQ(vela::utils::environment_proxy_for(c.url), c.want) << c.url;
  }
}
