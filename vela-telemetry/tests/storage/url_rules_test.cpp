#include "storage/url_rules.hpp"

#include <gtest/gtest.h>

#include "storage/upload_targets.hpp"

namespace vela::storage {
namespace {

TEST(UrlRules, SecretsGoToHttpsOrLoopbackOnly) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://login.example.test/tenant/oauth2/v2.0/token", true},
      {"HTTPS://login.example.test/token", true},  // scheme and host compare without case
      {"http://127.0.0.1:8080/token", true},
      {"http://LOCALHOST:8080/token", true},
      {"http://[::1]:9000/token", true},
      {"http://login.example.test/token", false},
      {"http://127.0.0.1.example.test/token", false},
      {"http://127.0.0.1@login.example.test/token", false},  // user information is no host
      {"http://user@127.0.0.1:8080/token", true},
      {"ftp://127.0.0.1/token", false},
      {"login.example.test/token", false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(require_secure_url(c.url, "a token")) << c.url;
    } else {
      EXPECT_THROW(require_secure_url(c.url, "a token"), StorageError) << c.url;
    }
  }
}

TEST(UrlRules, PercentEncodingKeepsUnreservedBytesOnly) {
  EXPECT_EQ(percent_encode("a-b_c.d~e/f g+h&\xC3\xA4"), "a-b_c.d~e%2Ff%20g%2Bh%26%C3%A4");
  EXPECT_EQ(percent_encode("logs/2026 12/x", true), "logs/2026%2012/x");
  EXPECT_EQ(form_body({{"grant_type", "client_credentials"}, {"scope", "https://x/.default"}}),
            "grant_type=client_credentials&scope=https%3A%2F%2Fx%2F.default");
}

}  // namespace
}  // namespace vela::storage
