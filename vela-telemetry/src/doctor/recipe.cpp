/*
 * Reports recipe results from the log files under the recipes folder. recipe_results walks each
 * hook directory in sorted order, keeps the file names containing ".log" and builds one table row
 * per log. recipe_describe prints one named log line by line, then its row. Both pass every path
 * through contained(), so neither a name nor a link can reach outside the folder. Both derive the
 * result from result_row, which reads the last line mentioning "EXIT CODE".
 */
#include "doctor/recipe.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "utils/host_name.hpp"
#include "utils/logging.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

namespace fs = std::filesystem;

const utils::Logger& logger() {
  static const utils::Logger instance("doctor.recipe");
  return instance;
}

constexpr const char* kExitCodeMarker = "EXIT CODE";
// Shared by both commands so their tables have the same columns.
const std::vector<std::string> kHeaders = {"RecipePath", "Result", "Exit Code"};

// Builds a bracketed list, e.g. {"a", "b"} gives "['a', 'b']" and no items give "[]". text.size()
// > 1 tells whether an item was already written and a separator is needed.
std::string list_text(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const auto& item : items) text += (text.size() > 1 ? ", '" : "'") + item + "'";
  return text + "]";
}

std::string read_whole(const fs::path& path) {
  // Binary mode keeps the bytes as stored; a file that cannot be opened throws, and the callers
  // handle that differently.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Cannot read recipe log {}", path.string()));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The canonical form of `path` when it lies strictly below `folder` (both resolved, links
// followed); nothing otherwise.
std::optional<fs::path> contained(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // weakly_canonical resolves links in the existing part and still accepts a tail that does not
  // exist. A link inside the folder pointing elsewhere therefore resolves outside it and is
  // rejected.
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  // The root must be a component-wise prefix with at least one component after it. With root /r,
  // /r/a/x.log is kept, while /r itself and /r2/x are rejected, since component "r2" differs from
  // "r".
  auto [root_end, inside] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (root_end != root.end() || inside == resolved.end()) return std::nullopt;
  return resolved;
}

// One row: the log's path below the recipes folder, "Success"/"Failure", the exit code text.
utils::TableRow result_row(const std::string& shown_path, const std::string& content) {
  // Keeps the last line containing the marker. Lines "EXIT CODE: 1" then "EXIT CODE: 0" give
  // Success with code "EXIT CODE: 0". Empty content leaves `last` empty, which gives "NOT FOUND"
  // and Failure.
  std::string last;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string_view line(content.data() + start, end - start);
    if (line.find(kExitCodeMarker) != std::string_view::npos) last = line;
    // Skips past the newline; a final line without one ends the loop at content.size().
    start = end + 1;
  }
  static const std::regex exit_code("EXIT CODE: [0-9]+");
  std::smatch match;
  const std::string code = std::regex_search(last, match, exit_code) ? match.str() : "NOT FOUND";
  const std::string result = last.find("EXIT CODE: 0") != std::string::npos ? utils::success_message("Success")
                                                                             : utils::fail_message("Failure");
  // Trailing whitespace is cut from the shown path before it goes into the row.
  std::string path = shown_path;
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
  return {path, result, code};
}

}  // namespace

void recipe_results(const RecipeResultsOptions& options) {
  logger().info(fmt::format("[START recipe checks for node {}]\n", utils::header_message(utils::host_name())));
  const fs::path& folder = options.recipes_folder;
  std::vector<std::string> hooks;
  std::error_code ec;
  // increment(ec) reports errors instead of throwing. A missing or unreadable folder stops the
  // listing and leaves hooks empty, so an empty table follows.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    hooks.push_back(it->path().filename().string());
  // Sorting gives a stable output order regardless of directory order.
  std::sort(hooks.begin(), hooks.end());
  logger().info("Recipe hook directories: " + list_text(hooks));

  std::vector<utils::TableRow> rows;
  for (const auto& hook : hooks) {
    std::vector<std::string> logs;
    std::error_code hook_ec;
    // An entry that is not a readable directory fails to open and contributes no logs.
    for (fs::directory_iterator it(folder / hook, hook_ec), end; !hook_ec && it != end; it.increment(hook_ec)) {
      const std::string name = it->path().filename().string();
      // A substring test, so "run.log.1" counts as a log too.
      if (name.find(".log") != std::string::npos) logs.push_back(name);
    }
    std::sort(logs.begin(), logs.end());
    for (const auto& log : logs) {
      const std::string shown = hook + "/" + log;
      const auto path = contained(folder, folder / hook / log);
      std::error_code type_ec;
      if (!path || !fs::is_regular_file(*path, type_ec)) {
        logger().debug(fmt::format("Skipped recipe log {}: not a file inside {}", shown, folder.string()));
        continue;
      }
      std::string content;
      try {
        content = read_whole(*path);
      } catch (const std::exception& e) {
        logger().debug(e.what());  // vanished or unreadable: its row says nothing was found
      }
      rows.push_back(result_row(shown, content));
    }
  }
  logger().info(utils::format_table(rows, kHeaders));
  logger().info("[END recipes checks checks]");
}

void recipe_describe(const RecipeDescribeOptions& options) {
  const std::string& name = options.name;
  logger().info(fmt::format("[START recipe checks for recipe with name {} on node {}]\n", name,
                            utils::header_message(utils::host_name())));
  // An absolute name replaces the folder when joined, and ".." steps stay in the path. contained()
  // rejects both.
  const fs::path requested = options.recipes_folder / name;
  const auto path = contained(options.recipes_folder, requested);
  if (!path) throw std::runtime_error(fmt::format("Recipe log {} is outside {}", requested.string(),
                                                  options.recipes_folder.string()));
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec))
    throw std::runtime_error(fmt::format("Recipe log {} does not exist or is not a file", requested.string()));
  // Unlike recipe_results, a read failure here propagates and ends the command.
  const std::string content = read_whole(*path);

  logger().info("[Print Recipe execution logs for recipe " + name + "]");
  // One message per line, each keeping its newline (end + 1); only the last line may lack one.
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    logger().info(std::string_view(content).substr(start, end - start));
    start = end;
  }
  logger().info("[END OF Print Recipe execution logs for recipe " + name + "]");
  // The row shows the name as requested rather than its resolved path.
  logger().info(utils::format_table({result_row(name, content)}, kHeaders));
  logger().info("[END recipes checks]");
}

}  // namespace vela::doctor
