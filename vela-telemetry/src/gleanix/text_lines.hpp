#pragma once
// Reading text files line by line in bounded memory, the way the collector reads logs:
// "\n", "\r\n" and a lone "\r" all end a line (and read back as "\n"), and the text must be
// valid UTF-8.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/unique_fd.hpp"

namespace vela::gleanix {

class LineReader {
 public:
  // Throws std::runtime_error when the file cannot be opened.
  explicit LineReader(const std::filesystem::path& path, size_t buffer_size = 1 << 20);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Next line without its terminator; `terminated` tells whether one followed. False at the
  // end. Throws std::runtime_error on a read error or text that is not UTF-8.
  bool next(std::string& line, bool& terminated);

 private:
  bool fill();

  std::filesystem::path path_;
  utils::UniqueFd fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  unsigned long long line_number_ = 0;
};

bool valid_utf8(std::string_view s);

// Drops trailing characters that count as white space in Unicode text (ASCII blanks and
// controls 0x1c-0x1f as well as U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). `s` must be valid UTF-8.
void rstrip_whitespace(std::string& s);

// Buffered writer to a file descriptor; throws std::runtime_error naming `path` on failure.
class BufferedWriter {
 public:
  BufferedWriter(int fd, std::string path, size_t capacity = 1 << 20);
  void write(std::string_view data);
  void flush();

 private:
  int fd_;
  std::string path_;
  std::string buf_;
  size_t capacity_;
};

}  // namespace vela::gleanix
