/*
 * Runs Salt's test.ping and turns its output into a logged "Host"/"Status" table. A non-zero exit
 * is logged at debug level with standard error, and whatever the output still named is tabled
 * anyway. Parsing goes line by line. A header line opens a minion with an empty status, and each
 * later non-blank line overwrites that minion's status.
 */
#include "doctor/salt.hpp"

#include <fmt/format.h>

#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

const utils::Logger& logger() {
  static const utils::Logger instance("doctor.salt");
  return instance;
}

}  // namespace

std::vector<MinionState> parse_ping_output(std::string_view output) {
  std::vector<MinionState> minions;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // Moves past the newline. On a last line without one, end equals size, so start becomes size +
    // 1 and the loop ends.
    start = end + 1;
    // Strips a CRLF line ending, so "True\r" still equals "True" and "web1:\r" still ends in ':'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = utils::trim(line);
    if (trimmed.empty()) continue;
    // trimmed is not empty here, so line is not empty and back() is defined. For example, "web1:"
    // gives host "web1".
    if (line.back() == ':') {
      minions.push_back({std::string(line.substr(0, line.size() - 1)), ""});
    } else if (!minions.empty()) {
      // Any text other than exactly "True" after trimming, such as "False", marks the minion NOK.
      // When several lines follow one header, the last one wins. Value lines before the first
      // header are dropped.
      minions.back().status = trimmed == "True" ? utils::success_message("[OK]") : utils::fail_message("[NOK]");
    }
  }
  return minions;
}

void salt_ping(const SaltPingOptions& options) {
  const utils::CommandResult result = utils::run_salt_command("test.ping", {.local = options.local}, options.salt);
  if (result.exit_status != 0)
    logger().debug(fmt::format("Exit code for salt ping: {}, Err: {}", result.exit_status, result.standard_error));
  std::vector<utils::TableRow> rows;
  for (auto& minion : parse_ping_output(result.standard_output))
    rows.push_back({std::move(minion.host), std::move(minion.status)});
  logger().info(utils::format_table(rows, {"Host", "Status"}));
}

}  // namespace vela::doctor
