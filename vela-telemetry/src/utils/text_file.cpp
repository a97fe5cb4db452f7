/*
 * Reads a whole file as text through one descriptor: it opens without blocking, uses fstat to
 * check that the file is a regular file no larger than the limit, reads it in 64 KiB chunks, and
 * then rejects NUL bytes or invalid UTF-8 through is_text. Every failure becomes a TextFileError
 * built by refuse. Only the _if_present variant turns a missing path into none.
 */
#include "utils/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "utils/unique_fd.hpp"

namespace vela::utils {
namespace {

[[noreturn]] void refuse(const std::filesystem::path& path, std::string_view what, std::string_view reason) {
  throw TextFileError(fmt::format("Cannot read the {} {}: {}", what, path.string(), reason));
}

// missing_is_none covers ENOENT only; any other open failure, such as a permission error, still
// throws.
std::optional<std::string> read(const std::filesystem::path& path, std::string_view what, std::size_t max_bytes,
                                bool missing_is_none) {
  // O_NONBLOCK: a FIFO named by mistake must not block the open; it is refused below.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT && missing_is_none) return std::nullopt;
    refuse(path, what, std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) refuse(path, what, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) refuse(path, what, "it is a folder");
  if (!S_ISREG(info.st_mode)) refuse(path, what, "it is not a regular file");
  // The loop below checks the running total again, because the file can grow after fstat has
  // reported its size.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
    refuse(path, what, fmt::format("it is larger than {} bytes", max_bytes));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refuse(path, what, std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > max_bytes) refuse(path, what, fmt::format("it is larger than {} bytes", max_bytes));
  }
  // The text is judged as a whole, so a multi-byte character that spans two chunks is still
  // checked as one.
  if (!is_text(text)) refuse(path, what, "it is not a text file");
  return text;
}

}  // namespace

bool is_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    // "é" is C3 A9. C3 matches 110xxxxx, so length is 2 and code is 0x03. The loop then gives
    // (0x03 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) length = 2, code = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, code = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) length = 4, code = c & 0x07;
    else return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, which is below the two-byte minimum 0x80, so it is rejected as overlong.
    // ED A0 80 decodes to 0xD800, a surrogate, and is also rejected.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string read_text_file(const std::filesystem::path& path, std::string_view what, std::size_t max_bytes) {
  // With missing_is_none false, read either returns text or throws, so the optional always holds a
  // value here.
  return *read(path, what, max_bytes, false);
}

std::optional<std::string> read_text_file_if_present(const std::filesystem::path& path, std::string_view what,
                                                     std::size_t max_bytes) {
  return read(path, what, max_bytes, true);
}

}  // namespace vela::utils
