/*
 * Tests the helpers for terminal colour codes and tables. The colour wrappers surround text with a
 * code and a reset, and remove_colors strips them. format_table draws a framed "pretty" layout,
 * and format_table_with_format also offers a plain "table" layout; both measure cells without
 * their colour codes.
 */
#include "utils/text_format.hpp"

#include <gtest/gtest.h>

namespace vela::utils {
namespace {

TEST(Colours, WrappersAndRemoval) {
  struct Case {
    std::string wrapped, code;
  };
  // Each wrapper puts its own code before the text and the reset code \033[0m after it.
  for (const auto& c : std::vector<Case>{{success_message("OK"), "\033[92m"},
                                          {fail_message("OK"), "\033[91m"},
                                          {header_message("OK"), "\033[95m"},
                                          {bold_message("OK"), "\033[1m"}}) {
    EXPECT_EQ(c.wrapped, c.code + "OK\033[0m");
    EXPECT_EQ(remove_colors(c.wrapped), "OK");
  }
  // Codes that no wrapper produces, such as 93 and underline 4, are removed as well.
  EXPECT_EQ(remove_colors("\033[93mwarn\033[0m \033[4munder\033[0m plain"), "warn under plain");
  // Codes are removed one kind after another; a code split by another one is not rebuilt.
  EXPECT_EQ(remove_colors("a\033[9\033[0m5mb"), "a\033[95mb");
}

TEST(FormatTable, PrettyLayoutCentresCellsAndIgnoresColours) {
  // Widths ignore colour codes. The status column is 6 wide from "Status", so "[OK]", 4 wide, gets
  // one spare blank on each side, while "[NOK]", 5 wide, gets its single spare blank on the right.
  std::vector<TableRow> rows = {{"network", success_message("[OK]")}, {"dns", fail_message("[NOK]")}, {"a", 12}};
  std::string expected =
      "+---------+--------+\n"
      "|  Check  | Status |\n"
      "+---------+--------+\n"
      "| network |  " + success_message("[OK]") + "  |\n"
      "|   dns   | " + fail_message("[NOK]") + "  |\n"
      "|    a    |   12   |\n"
      "+---------+--------+";
  EXPECT_EQ(format_table(rows, {"Check", "Status"}), expected);
  EXPECT_EQ(format_table_with_format(rows, {"Check", "Status"}, "pretty"), expected);
}

TEST(FormatTable, PrettyWithoutTitlesHasOnlyFramesAndRows) {
  EXPECT_EQ(format_table({{"key", "value"}, {"k2", "v"}}, {}),
            "+-----+-------+\n"
            "| key | value |\n"
            "| k2  |   v   |\n"
            "+-----+-------+");
  EXPECT_EQ(format_table({}, {}), "");
}

// Columns are two blanks apart. The text "42" is right-aligned like the numbers of its column, and
// 2.0 prints as "2.0".
TEST(FormatTable, PlainLayoutAlignsTextsLeftAndNumbersRight) {
  std::vector<TableRow> rows = {{"sshd", 1234, 0.5}, {"salt-minion", 7, 12.25}, {"x", "42", 2.0}};
  EXPECT_EQ(format_table_with_format(rows, {"Name", "PID", "CPU"}, "table"),
            "Name           PID    CPU\n"
            "-----------  -----  -----\n"
            "sshd          1234    0.5\n"
            "salt-minion      7  12.25\n"
            "x               42    2.0");
}

// A column is at least its title and two blanks wide; a cell with line breaks spans lines.
TEST(FormatTable, PlainColumnsLeaveRoomBesideTheirTitles) {
  // K needs 1+2=3 columns, but "lines" makes it 5; N is 3 wide from its title. The row's second
  // line leaves the number cell blank.
  EXPECT_EQ(format_table_with_format({{"a", 1}, {"two\nlines", 22}}, {"K", "N"}, "table"),
            "K        N\n"
            "-----  ---\n"
            "a        1\n"
            "two     22\n"
            "lines     ");
}

// The framed layout trims each cell (and each of its lines) before centring it.
TEST(FormatTable, PrettyTrimsBeforeCentringAndSpansLines) {
  // " K " trims to K, centred in the 4 columns set by "left" with its odd spare blank on the
  // right; the \r of "  two  \r" goes with the trim.
  EXPECT_EQ(format_table({{"  left", "one\n  two  \r\nthree"}}, {" K ", "V"}),
            "+------+-------+\n"
            "|  K   |   V   |\n"
            "+------+-------+\n"
            "| left |  one  |\n"
            "|      |  two  |\n"
            "|      | three |\n"
            "+------+-------+");
}

TEST(FormatTable, ShortRowsGetEmptyCells) {
  EXPECT_EQ(format_table({{"a", "b"}, {"c"}}, {}),
            "+---+---+\n"
            "| a | b |\n"
            "| c |   |\n"
            "+---+---+");
}

}  // namespace
}  // namespace vela::utils
