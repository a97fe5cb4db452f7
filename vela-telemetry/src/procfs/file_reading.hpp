#pragma once
// Small helpers shared by the readers: whole-file reads without iostreams and number parsing
// over string views. Not part of the module's public surface.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vela::procfs::detail {

// Reads the whole file into `out` (replacing its content). False with errno set on failure.
bool read_whole_file(const char* path, std::string& out);
bool read_whole_file(int dir_fd, const char* name, std::string& out);
// Reads the file or throws ProcfsError naming it.
std::string read_required(const std::filesystem::path& path);
std::optional<std::string> read_optional(const std::filesystem::path& path);

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

inline void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// The next blank-separated word, consumed from `text`.
inline std::string_view next_word(std::string_view& text) {
  skip_blanks(text);
  std::size_t end = 0;
  while (end < text.size() && !is_blank(text[end])) ++end;
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

template <typename T>
bool parse_number(std::string_view word, T& value, int base = 10) {
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  return ec == std::errc() && ptr == word.data() + word.size();
}

inline bool parse_double(std::string_view word, double& value) {
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && ptr == word.data() + word.size();
}

// The next word as an unsigned number; 0 when it is missing or not a number.
inline std::uint64_t next_u64(std::string_view& text) {
  std::uint64_t value = 0;
  if (!parse_number(next_word(text), value)) return 0;
  return value;
}

// The inode of a descriptor link "socket:[12345]"; 0 for any other target.
inline std::uint64_t socket_link_inode(std::string_view target) {
  if (target.size() < 10 || target.substr(0, 8) != "socket:[" || target.back() != ']') return 0;
  std::uint64_t inode = 0;
  if (!parse_number(target.substr(8, target.size() - 9), inode)) return 0;
  return inode;
}

// Splits off the next line (without its line end).
inline std::string_view next_line(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace vela::procfs::detail
