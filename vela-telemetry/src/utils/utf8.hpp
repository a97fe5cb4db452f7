#pragma once
// UTF-8 encoding and decoding of code points, for the writers that decode escapes or repair text.
#include <cstddef>
#include <string>
#include <string_view>

namespace vela::utils {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;


inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the code point at text[i] and advances i. A broken sequence yields U+FFFD and skips
// only its maximal valid prefix (at least one byte), so the next byte is looked at afresh: the
// same reading as Python's decode(errors="replace").
char32_t next_code_point(std::string_view text, std::size_t& i);

// The text with each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

// True when the text is whole, valid UTF-8.
bool is_valid_utf8(std::string_view text);

// How many bytes at the end of `text` start a UTF-8 sequence that the text cuts short (0 to 3):
// a reader of chunks keeps them for the next chunk.
std::size_t incomplete_utf8_tail(std::string_view text);

}  // namespace vela::utils
