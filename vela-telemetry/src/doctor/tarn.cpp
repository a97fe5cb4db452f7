/*
 * Finds the tarn agent's process folders under a root and reports them. folder_pattern turns the
 * id and name filters into one fnmatch pattern, find_tarn_commands walks the root's direct entries
 * with it and reads each match's exit code, and the two commands log either a table or one block
 * per command. Log files are streamed through the logger in bounded pieces, so a huge log is never
 * held whole.
 */
#include "doctor/tarn.hpp"

#include <fnmatch.h>

#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/logging.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

namespace fs = std::filesystem;

const utils::Logger logger("doctor.tarn");

// The equals line frames each described command; the dashes frame each of its two logs.
constexpr const char* kSeparator = "==============";
constexpr const char* kLogSeparator = "--------------";
// Log lines longer than this are shown in pieces, so a log without line ends is never held whole.
constexpr std::size_t kLogPieceBytes = 64 * 1024;

// A slash or any "..", even inside a longer value such as "a..b", refuses the value and with it
// the whole query.
bool escapes_root(const std::string& value) {
  return value.find('/') != std::string::npos || value.find("..") != std::string::npos;
}

// The name pattern for the query, or none when a value could lead outside the root.
std::optional<std::string> folder_pattern(const std::optional<std::string>& id, const std::optional<std::string>& name) {
  if ((id && escapes_root(*id)) || (name && escapes_root(*name))) return std::nullopt;
  // Examples: id "12" and name "ls" give "12-ls"; name "ls" alone gives "[0-9]*ls", which also
  // matches "12-tools"; id "12" alone gives "12*", matching "12-ls" and "123-x".
  if (id && name) return *id + "-" + *name;
  if (name) return "[0-9]*" + *name;
  if (id) return *id + "*";
  return std::string("[0-9]*");
}

// Reads at most 256 bytes and drops every line feed; a missing, unreadable or empty file reads as
// "0", so it counts as success in the listing.
std::string read_exit_code(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) {
    char buffer[256];
    // An exit code is a few digits; anything longer is not worth reading whole.
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<std::size_t>(in.gcount()));
  }
  std::erase(text, '\n');
  return text.empty() ? "0" : text;
}

// Resolves links and dots in both paths and accepts the folder only when its real parent is the
// real root; a path that cannot be resolved is refused.
bool inside(const fs::path& folder, const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  return real.parent_path() == real_root;
}

// Logs the file line by line; throws naming the file when it cannot be opened.
void log_file_content(const fs::path& file) {
  std::error_code ec;
  std::ifstream in;
  // Only a regular file is opened; a directory or missing file leaves the stream closed and ends
  // in the exception.
  if (fs::is_regular_file(file, ec)) in.open(file, std::ios::binary);
  if (!in.is_open() || !in) throw std::runtime_error("Cannot read the log file " + file.string());
  std::string piece;
  std::vector<char> buffer(kLogPieceBytes);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(in.gcount()));
    // Each complete line is logged joined to what was carried over from earlier blocks.
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(end + 1)) {
      piece.append(chunk.substr(0, end));
      logger.info(piece);
      piece.clear();
    }
    piece.append(chunk);
    // A run without line feeds is logged once it reaches the piece size, so a piece stays below
    // two blocks (128 KiB).
    if (piece.size() >= kLogPieceBytes) {
      logger.info(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) logger.info(piece);
}

}  // namespace

std::vector<TarnAgentCommand> find_tarn_commands(const fs::path& process_root, const std::optional<std::string>& id,
                                                 const std::optional<std::string>& name) {
  std::vector<TarnAgentCommand> commands;
  const std::optional<std::string> pattern = folder_pattern(id, name);
  if (!pattern) return commands;
  std::error_code ec;
  fs::directory_iterator it(process_root, ec);
  if (ec) return commands;
  // A listing error ends the walk silently, keeping the folders found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string folder_name = it->path().filename().string();
    // FNM_PERIOD keeps wildcards from matching a leading dot, so hidden entries are skipped unless
    // the pattern names the dot.
    if (fnmatch(pattern->c_str(), folder_name.c_str(), FNM_PERIOD) != 0) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || !inside(it->path(), process_root)) continue;
    TarnAgentCommand command;
    command.command_folder = it->path();
    // "17-restart-agent" gives id "17" and name "restart-agent"; a name without a dash becomes the
    // whole id with an empty name.
    const std::size_t dash = folder_name.find('-');
    command.command_id = folder_name.substr(0, dash);
    command.command_name = dash == std::string::npos ? "" : folder_name.substr(dash + 1);
    command.exit_code = read_exit_code(it->path() / "exit_code");
    commands.push_back(std::move(command));
  }
  return commands;
}

void tarn_list_commands(const TarnListCommandsOptions& options) {
  const auto commands = find_tarn_commands(options.process_root, std::nullopt, options.name);
  if (commands.empty()) {
    logger.info("No entry found!");
    return;
  }
  std::vector<utils::TableRow> rows;
  for (const auto& command : commands) {
    // Only the exact text "0" shows as success.
    const std::string code = command.exit_code == "0" ? utils::success_message(command.exit_code)
                                                      : utils::fail_message(command.exit_code);
    rows.push_back({command.command_name, command.command_id, code});
  }
  logger.info(utils::format_table(rows, {"Name", "ID", "Exit Code"}));
}

void tarn_describe_command(const TarnDescribeCommandOptions& options) {
  // No match logs nothing. A log that cannot be read throws after this command's header is already
  // logged.
  for (const auto& command : find_tarn_commands(options.process_root, options.id, options.name)) {
    logger.info(kSeparator);
    logger.info("Command Id: " + command.command_id);
    logger.info("Command Name: " + command.command_name);
    logger.info("Exit Code: " + command.exit_code);
    if (options.include_logs) {
      logger.info("StdOut:");
      logger.info(kLogSeparator);
      log_file_content(command.command_folder / "logs" / "stdout.log");
      logger.info(kLogSeparator);
      logger.info("StdErr:");
      logger.info(kLogSeparator);
      log_file_content(command.command_folder / "logs" / "stderr.log");
      logger.info(kLogSeparator);
    }
    logger.info(kSeparator);
  }
}

}  // namespace vela::doctor
