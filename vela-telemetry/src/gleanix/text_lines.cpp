/*
 * Moves text between files and memory for the collector: LineReader splits a file into lines,
 * valid_utf8 checks them, rstrip_whitespace trims them and BufferedWriter writes output.
 * LineReader's next scans the bytes between pos_ and end_ and calls fill, which shifts unread
 * bytes to the front and reads more, doubling the buffer only when a single line fills it.
 * BufferedWriter gathers data in a string up to its capacity and writes through its descriptor; it
 * has no destructor of its own, so callers must call flush, and it never closes the descriptor.
 */
#include "gleanix/text_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vela::gleanix {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Plain ASCII runs are checked eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      // Any byte with its high bit set ends the fast path; that byte is then checked on its own.
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    uint32_t cp;
    // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF, as well as bare continuation bytes, fall through to
    // the rejection below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong 3- and 4-byte forms, UTF-16 surrogates and values above U+10FFFF; overlong
    // 2-byte forms are already excluded by the 0xC2 lower bound.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += len;
  }
  return true;
}

void rstrip_whitespace(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      // 0x09 to 0x0D covers tab through carriage return; 0x1C to 0x1F are the separator controls.
      if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
        s.pop_back();
        continue;
      }
      return;
    }
    // Decode the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + start);
    size_t len = s.size() - start;
    uint32_t cp = 0;
    // Only 2- and 3-byte characters are decoded; a trailing 4-byte character stops the stripping,
    // since none of the listed spaces needs four bytes.
    if (len == 2) cp = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    else if (len == 3) cp = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    else return;
    bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) return;
    // Cutting at `start` removes the whole multibyte character.
    s.resize(start);
  }
}

LineReader::LineReader(const std::filesystem::path& path, size_t buffer_size) : path_(path) {
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_) throw std::runtime_error(fmt::format("Cannot open '{}': {}", path.string(), std::strerror(errno)));
  // Buffers smaller than 64 bytes are raised to 64.
  buf_.resize(buffer_size < 64 ? 64 : buffer_size);
}

bool LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    // Moving the unread bytes to the front makes room to read more without growing.
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Reached only when the unread part fills the whole buffer: a 64-byte buffer holding 64 bytes of
  // one unfinished line grows to 128.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // a line longer than the buffer
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(fmt::format("Cannot read '{}': {}", path_.string(), std::strerror(errno)));
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::next(std::string& line, bool& terminated) {
  // `scanned` stays valid across fill because fill shifts the bytes and pos_ together.
  size_t scanned = 0;  // bytes after pos_ already known to hold no line end
  for (;;) {
    const char* start = buf_.data() + pos_;
    size_t avail = end_ - pos_;
    const char* from = start + scanned;
    size_t rest = avail - scanned;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', rest));
    // A "\r" is looked for only before the first "\n", so the earlier terminator wins.
    const char* cr = static_cast<const char*>(std::memchr(from, '\r', nl ? static_cast<size_t>(nl - from) : rest));
    const char* stop = cr ? cr : nl;
    if (stop) {
      size_t len = static_cast<size_t>(stop - start);
      size_t terminator = 1;
      if (*stop == '\r') {
        // When the "\r" is the last byte read so far, one more read decides whether a "\n"
        // follows. fill resets pos_ to 0, so `start` and `avail` are recomputed, while `len` still
        // counts from the line's start.
        if (len + 1 == avail && fill()) {  // peek past a "\r" at the end of the buffer
          start = buf_.data() + pos_;
          avail = end_ - pos_;
        }
        if (len + 1 < avail && start[len + 1] == '\n') terminator = 2;
      }
      line.assign(start, len);
      pos_ += len + terminator;
      terminated = true;
      break;
    }
    scanned = avail;
    if (!fill()) {
      // Nothing is left after the last terminator, or the file was empty.
      if (pos_ == end_) return false;
      line.assign(buf_.data() + pos_, end_ - pos_);
      pos_ = end_;
      terminated = false;
      break;
    }
  }
  // Counted before the check, so the error names the 1-based line that failed.
  ++line_number_;
  if (!valid_utf8(line))
    throw std::runtime_error(fmt::format("'{}' is not UTF-8 text (line {})", path_.string(), line_number_));
  return true;
}

BufferedWriter::BufferedWriter(int fd, std::string path, size_t capacity)
    : fd_(fd), path_(std::move(path)), capacity_(capacity) {
  buf_.reserve(capacity_);
}

void BufferedWriter::write(std::string_view data) {
  // Flushes first when the new data would not fit beside what is buffered.
  if (buf_.size() + data.size() > capacity_) flush();
  // Data at least as large as the capacity is written out at once instead of staying buffered.
  if (data.size() >= capacity_) {
    buf_.append(data);
    flush();
    return;
  }
  buf_.append(data);
}

void BufferedWriter::flush() {
  size_t off = 0;
  while (off < buf_.size()) {
    // Partial writes resume from `off`; buf_ is cleared only after all of it is written, so a
    // throw leaves it in place.
    ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(fmt::format("Cannot write '{}': {}", path_, std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  buf_.clear();
}

}  // namespace vela::gleanix
