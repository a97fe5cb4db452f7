/*
 * Tests the salt checks: parse_ping_output turns the text of a test.ping run into host and status
 * pairs, and salt_ping runs salt (or salt-call when local is set) through a SaltDouble in a
 * temporary folder and prints the result as a framed table.
 */
#include "doctor/salt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/salt_double.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

using ::testing::HasSubstr;

const std::string kOk = utils::success_message("[OK]");
const std::string kNok = utils::fail_message("[NOK]");

TEST(SaltPing, ReadsMinionStatesFromThePingOutput) {
  struct Case {
    std::string name, output;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // A line ending in a colon opens a minion, and the indented lines under it set its status: True
  // as [OK], anything else (such as False or a no-response note) as [NOK], with the last line
  // deciding. A minion with no status line keeps an empty cell, CR is stripped, and text before
  // the first minion is dropped.
  const std::vector<Case> cases = {
      {"all answer", "node1:\n    True\nnode2.example:\n    True\n", {{"node1", kOk}, {"node2.example", kOk}}},
      {"no answer", "node1:\n    Minion did not return. [No response]\n", {{"node1", kNok}}},
      {"silent minion keeps an empty cell", "node1:\nnode2:\n    True\n", {{"node1", ""}, {"node2", kOk}}},
      {"the last line under a minion counts", "node1:\n    True\n    False\n", {{"node1", kNok}}},
      {"blank lines and CRLF", "node1:\r\n\r\n    True\r\n", {{"node1", kOk}}},
      {"lines before any minion are ignored", "WARNING: noise\nnode1:\n True", {{"node1", kOk}}},
      {"empty", "", {}},
      {"garbage", testkit::SaltDouble::garbage().standard_output, {}},
  };
  // Only host and status are compared, in the order the minions appear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : parse_ping_output(c.output)) got.emplace_back(m.host, m.status);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SaltPing, LogsAFramedTableOfTheMinions) {
  testkit::TempDir dir("salt-ping");
  testkit::SaltDouble salt(dir / "opt");
  // Salt exits with 1 here, yet the table is still printed, and node3, which has no status line,
  // keeps an empty cell.
  salt.salt().on({"*", "test.ping"},
                 {.standard_output = "node1:\n    True\nnode2:\n    Minion did not return. [No response]\nnode3:\n",
                  .exit_status = 1});
  testing::internal::CaptureStdout();
  salt_ping({.salt = {.folder = salt.folder()}});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string expected_table =
      utils::format_table({{"node1", kOk}, {"node2", kNok}, {"node3", ""}}, {"Host", "Status"});
  EXPECT_EQ(out, expected_table + "\n");
  // One salt run covers all minions.
  ASSERT_EQ(salt.salt().calls().size(), 1u);
}

TEST(SaltPing, LocalMinionIsPingedWithSaltCall) {
  testkit::TempDir dir("salt-ping-local");
  testkit::SaltDouble salt(dir / "opt");
  // Only salt-call is scripted; the checks below make sure plain salt is never run for a local
  // ping.
  salt.salt_call().on({"test.ping"}, {.standard_output = "local:\n    True\n"});
  testing::internal::CaptureStdout();
  salt_ping({.local = true, .salt = {.folder = salt.folder()}});
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("local"));
  EXPECT_EQ(salt.salt_call().calls().size(), 1u);
  EXPECT_TRUE(salt.salt().calls().empty());
}

}  // namespace
}  // namespace vela::doctor
