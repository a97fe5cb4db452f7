/*
 * Tests the IPA check's text helpers without running any script. zone_network turns a reversed
 * in-addr zone label into its network in CIDR form, and in_reverse_zone tells whether a reversed
 * address lies in such a zone by whole labels. ipa_result parses the "KEY: value" lines a script
 * prints into a JSON result, and uses both helpers to list the zones and judge the match.
 */
#include "doctor/ipa.hpp"

#include <gtest/gtest.h>

namespace vela::doctor {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_literals;

TEST(IpaStatus, ZoneNetworksAndMembership) {
  struct Case {
    std::string net, network;
  };
  for (const auto& c : std::vector<Case>{{"10", "10.0.0.0/8"},
                                         {"16.172", "172.16.0.0/16"},
                                         {"1.168.192", "192.168.1.0/24"},
                                         {"3.2.1.168.192", ""},
                                         {"1.2.3.4", ""}}) {
    EXPECT_EQ(zone_network(c.net), c.network) << c.net;
  }
  struct Member {
    std::string reverse_ip, net;
    bool inside;
  };
  // Membership needs a whole-label match: the reversed address equals the zone or ends with a dot
  // followed by it. An empty zone or an empty address is not inside.
  for (const auto& c : std::vector<Member>{{"5.1.168.192", "1.168.192", true},
                                           {"5.11.168.192", "1.168.192", false},  // a text suffix, not a zone
                                           {"5.1.168.192", "168.192", true},
                                           {"5.1.168.192", "5.1.168.192", true},
                                           {"5.1.168.192", "8.192", false},
                                           {"5.1.168.192", "", false},
                                           {"", "10", false}}) {
    EXPECT_EQ(in_reverse_zone(c.reverse_ip, c.net), c.inside) << c.reverse_ip << " in " << c.net;
  }
}

TEST(IpaStatus, ResultFromTheScriptLines) {
  struct Case {
    std::string name, output;
    Json expected;
  };
  // FQDN, IP, REVERSE_IP, NSLOOKUP_IP and IPA_TYPE fill fqdn, ip, reverse_ip, reverse_nslookup and
  // type; missing or empty values are null, and trailing blanks and CR are trimmed. Each ZONES
  // word becomes a name ending in ".in-addr.arpa.", with a match only where zone_network finds a
  // network. dns_zone_match is OK only when the reverse address lies in a listed zone.
  const std::vector<Case> cases = {
      {"whole run",
       "FQDN: ipaserver.example.test\nIP: 192.168.1.5\nREVERSE_IP: 5.1.168.192\n"
       "NSLOOKUP_IP: ipaserver.example.test\nIPA_TYPE: FREEIPA\nZONES: 1.168.192 10\n",
       Json::parse(R"({"details": {"type": "FREEIPA", "ip": "192.168.1.5", "reverse_ip": "5.1.168.192",
                      "fqdn": "ipaserver.example.test", "reverse_nslookup": "ipaserver.example.test"},
                      "zones": [{"name": "1.168.192.in-addr.arpa.", "match": "192.168.1.0/24"},
                                {"name": "10.in-addr.arpa.", "match": "10.0.0.0/8"}],
                      "dns_zone_match": "OK"})")},
      {"stopped before the zones",
       "FQDN: node1.example.test\nIP: 10.0.0.7\nREVERSE_IP: 7.0.0.10\nNSLOOKUP_IP: \nIPA_TYPE: QM_AGENT\n",
       Json::parse(R"({"details": {"type": "QM_AGENT", "ip": "10.0.0.7", "reverse_ip": "7.0.0.10",
                      "fqdn": "node1.example.test", "reverse_nslookup": null},
                      "zones": [], "dns_zone_match": "NOK"})")},
      {"no zone covers the host; trailing blanks and CRLF",
       "FQDN: n.example.test \r\nREVERSE_IP: 5.11.168.192\r\nZONES: 1.168.192 4.3.2.1.10\r\n",
       Json::parse(R"({"details": {"type": null, "ip": null, "reverse_ip": "5.11.168.192",
                      "fqdn": "n.example.test", "reverse_nslookup": null},
                      "zones": [{"name": "1.168.192.in-addr.arpa.", "match": "192.168.1.0/24"},
                                {"name": "4.3.2.1.10.in-addr.arpa."}],
                      "dns_zone_match": "NOK"})")},
      {"nothing printed", "",
       Json::parse(R"({"details": {"type": null, "ip": null, "reverse_ip": null, "fqdn": null,
                      "reverse_nslookup": null}, "zones": [], "dns_zone_match": "NOK"})")},
      {"garbage", "\xff\x00: \x01\nno separator here\n:\n"s,
       Json::parse(R"({"details": {"type": null, "ip": null, "reverse_ip": null, "fqdn": null,
                      "reverse_nslookup": null}, "zones": [], "dns_zone_match": "NOK"})")},
  };
  // Json is ordered_json, so equality also checks the order of keys, which the expected documents
  // spell out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipa_result(c.output), c.expected);
  }
}

}  // namespace
}  // namespace vela::doctor
