/*
 * Reads agent configuration files and sorts failures by cause. A missing file, or a missing folder
 * on its path, gives false or no content. Refused access throws ConfigPermissionError, and every
 * other failure throws ConfigReadError. config_lines then splits the text into views without
 * copying it.
 */
#include "utils/agent_config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "utils/unique_fd.hpp"

namespace vela::utils {
namespace {

// EACCES and EPERM become the permission error, so callers can catch it apart from its
// ConfigReadError base.
[[noreturn]] void throw_for(const std::filesystem::path& path, int error) {
  if (error == EACCES || error == EPERM)
    throw ConfigPermissionError(fmt::format("Permission denied reading {}", path.string()));
  throw ConfigReadError(fmt::format("Cannot read {}: {}", path.string(), std::strerror(error)));
}

}  // namespace

bool config_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR counts as missing: a file sits where the path expects a folder, so nothing can exist
  // below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_for(path, errno);
}

std::optional<std::string> read_config_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a fifo with no writer; the file type is checked
  // right after.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_for(path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_for(path, errno);
  // A fifo or device would block or never end.
  if (!S_ISREG(st.st_mode)) throw ConfigReadError(fmt::format("Cannot read {}: not a regular file", path.string()));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_for(path, errno);
    }
    if (n == 0) break;
    // Checked before appending, so content never grows past the limit; exactly
    // AGENT_CONFIG_MAX_BYTES is still accepted.
    if (content.size() + static_cast<std::size_t>(n) > AGENT_CONFIG_MAX_BYTES)
      throw ConfigReadError(
          fmt::format("Cannot read {}: larger than {} bytes", path.string(), AGENT_CONFIG_MAX_BYTES));
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// The views point into `text`, which must outlive them. "a\n\nb" gives "a", "", "b"; a final "\n"
// adds no empty line, and empty text gives no lines.
std::vector<std::string_view> config_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string without_double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '"') out += c;
  return out;
}

}  // namespace vela::utils
