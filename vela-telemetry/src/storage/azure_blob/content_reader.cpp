/*
 * Turns a local file into the bytes to upload: a name ending in "gz" is inflated with zlib, and
 * any other file is checked as strict UTF-8 while its line ends become "\n". FileSource reads raw
 * chunks of kInputChunk bytes. TextReader runs each fresh chunk through a Utf8Validator before
 * copying any of it out, and GzipReader keeps one z_stream across read calls. open_content picks a
 * reader by name alone, and check_utf8_text and verify_content read a file end to end, reporting
 * failure only by throwing StorageError.
 */
#include "storage/azure_blob/content_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "storage/upload_targets.hpp"

namespace vela::storage::azure_blob {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kInputChunk = 256 * 1024;

class FileSource {
 public:
  explicit FileSource(const fs::path& file) : path_(file), in_(file, std::ios::binary) {
    if (!in_) throw StorageError("Cannot open " + file.string() + " for reading");
  }
  // A short count is normal at end of file, and 0 means nothing is left; only an unrecoverable
  // stream error (badbit) throws.
  std::size_t read(char* buffer, std::size_t capacity) {
    in_.read(buffer, static_cast<std::streamsize>(capacity));
    if (in_.bad()) throw StorageError("Read error on " + path_.string());
    return static_cast<std::size_t>(in_.gcount());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::ifstream in_;
};

// Streaming UTF-8 check with the strict rules of a standard decoder: no overlong forms, no
// surrogates, nothing above U+10FFFF. Sequences may be split across pieces.
class Utf8Validator {
 public:
  // Returns the offset (within the whole stream) of the first invalid byte, or -1.
  long long feed(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i, ++offset_) {
      if (needed_ == 0) {
        // Plain ASCII runs are the common case: step over them eight bytes at a time.
        while (i + 8 <= size) {
          std::uint64_t word;
          std::memcpy(&word, data + i, 8);
          if (word & 0x8080808080808080ULL) break;
          i += 8;
          offset_ += 8;
        }
        // The fast path can land exactly on the end, and without this break data[size] would be
        // read.
        if (i == size) break;
      }
      const unsigned char c = data[i];
      if (needed_ == 0) {
        if (c < 0x80) continue;
        // start_ keeps the stream offset of the lead byte, so a bad continuation byte, even one in
        // a later piece, is reported where its sequence began.
        start_ = offset_;
        // lower_ and upper_ bound only the first continuation byte. E0 needs A0 or more, which
        // rules out overlong 3-byte forms; ED allows at most 9F, which rules out surrogates; F0
        // needs 90 or more, which rules out overlong 4-byte forms; F4 allows at most 8F, which
        // keeps to U+10FFFF. C0, C1, F5 to FF and stray continuation bytes fail at their own
        // offset. Example: ED A0 80 fails on A0 and reports the offset of ED.
        if (c >= 0xC2 && c <= 0xDF) { needed_ = 1; lower_ = 0x80; upper_ = 0xBF; }
        else if (c == 0xE0) { needed_ = 2; lower_ = 0xA0; upper_ = 0xBF; }
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) { needed_ = 2; lower_ = 0x80; upper_ = 0xBF; }
        else if (c == 0xED) { needed_ = 2; lower_ = 0x80; upper_ = 0x9F; }
        else if (c == 0xF0) { needed_ = 3; lower_ = 0x90; upper_ = 0xBF; }
        else if (c >= 0xF1 && c <= 0xF3) { needed_ = 3; lower_ = 0x80; upper_ = 0xBF; }
        else if (c == 0xF4) { needed_ = 3; lower_ = 0x80; upper_ = 0x8F; }
        else return offset_;
      } else {
        if (c < lower_ || c > upper_) return start_;
        lower_ = 0x80;
        upper_ = 0xBF;
        --needed_;
      }
    }
    return -1;
  }
  // At the end of the stream an unfinished sequence is an error too.
  long long finish() const { return needed_ ? start_ : -1; }

 private:
  int needed_ = 0;
  unsigned char lower_ = 0x80, upper_ = 0xBF;
  long long offset_ = 0;
  long long start_ = 0;
};

[[noreturn]] void not_utf8(const fs::path& file, long long offset) {
  throw StorageError("Cannot upload " + file.string() + ": it is not UTF-8 text (invalid byte at offset " +
                     std::to_string(offset) +
                     "); only files whose names end in \"gz\" are sent without conversion");
}

class TextReader : public ContentReader {
 public:
  explicit TextReader(const fs::path& file) : source_(file), raw_(kInputChunk) {}

  // Turns "\r\n" and a lone "\r" into one "\n", so "a\r\nb\rc" gives "a\nb\nc". A "\r" is consumed
  // without output and remembered in pending_cr_, and the decision waits for the next byte, even
  // across chunks. A "\r" is only reached while room is left, so the "\n" it owes always fits.
  // Returns 0 only after the file has ended and nothing is pending.
  std::size_t read(char* buffer, std::size_t capacity) override {
    std::size_t produced = 0;
    while (produced < capacity) {
      if (pos_ == len_) {
        if (ended_) break;
        len_ = source_.read(raw_.data(), raw_.size());
        pos_ = 0;
        if (len_ == 0) {
          ended_ = true;
          if (auto bad = validator_.finish(); bad >= 0) not_utf8(source_.path(), bad);
          if (pending_cr_) { buffer[produced++] = '\n'; pending_cr_ = false; }
          break;
        }
        // The whole new chunk is validated before any of it is copied out.
        if (auto bad = validator_.feed(reinterpret_cast<unsigned char*>(raw_.data()), len_); bad >= 0)
          not_utf8(source_.path(), bad);
      }
      if (!pending_cr_) {
        // Copy the run up to the next "\r" in one piece.
        const std::size_t room = std::min(capacity - produced, len_ - pos_);
        const void* cr = std::memchr(raw_.data() + pos_, '\r', room);
        const std::size_t run = cr ? static_cast<const char*>(cr) - (raw_.data() + pos_) : room;
        std::memcpy(buffer + produced, raw_.data() + pos_, run);
        produced += run;
        pos_ += run;
        if (!cr) continue;
      }
      const char c = raw_[pos_++];
      if (pending_cr_) {
        pending_cr_ = false;
        buffer[produced++] = '\n';
        if (c == '\n') continue;  // "\r\n" gives one "\n"
        // The "\n" filled the buffer, so the byte after the "\r" is pushed back for the next call.
        if (produced == capacity) { --pos_; break; }
      }
      if (c == '\r') { pending_cr_ = true; continue; }
      buffer[produced++] = c;
    }
    return produced;
  }

 private:
  FileSource source_;
  std::vector<char> raw_;
  std::size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
  bool pending_cr_ = false;
  Utf8Validator validator_;
};

class GzipReader : public ContentReader {
 public:
  explicit GzipReader(const fs::path& file) : source_(file), in_(kInputChunk) {
    // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib
    // stream.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw StorageError("Cannot start gzip decompression");
  }
  ~GzipReader() override { inflateEnd(&z_); }

  // Each call points zlib at the caller's buffer and returns how many bytes it wrote. It returns 0
  // only when the input runs out outside a member, which covers a file of zero bytes.
  std::size_t read(char* buffer, std::size_t capacity) override {
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    z_.avail_out = static_cast<uInt>(capacity);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0 && !eof_) {
        z_.avail_in = static_cast<uInt>(source_.read(in_.data(), in_.size()));
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        eof_ = z_.avail_in == 0;
      }
      if (z_.avail_in == 0 && eof_) {
        // An empty file is empty content; otherwise the last member must have been complete.
        if (in_member_) damaged("the compressed data ends before the end-of-stream marker");
        break;
      }
      if (!in_member_) {
        // Zero bytes may pad the file after a member, as gzip writers on tapes do.
        while (z_.avail_in > 0 && *z_.next_in == 0 && members_ > 0) { ++z_.next_in; --z_.avail_in; }
        if (z_.avail_in == 0) continue;
      }
      in_member_ = true;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Concatenated members form one stream, as gzip itself reads them.
        in_member_ = false;
        ++members_;
        if (inflateReset(&z_) != Z_OK) damaged("cannot continue after a member");
      } else if (rc == Z_BUF_ERROR && z_.avail_in != 0) {
        damaged("no progress in the compressed data");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        damaged(z_.msg ? z_.msg : "invalid compressed data");
      }
    }
    return capacity - z_.avail_out;
  }

 private:
  [[noreturn]] void damaged(const std::string& why) {
    throw StorageError("Cannot decompress " + source_.path().string() + " as gzip: " + why);
  }

  FileSource source_;
  std::vector<char> in_;
  z_stream z_{};
  bool eof_ = false;
  bool in_member_ = false;
  int members_ = 0;
};

}  // namespace

// The test is case-sensitive and looks at the last two characters only: "x.GZ" is text, while
// "bigz" counts as gzip.
bool is_gzip_name(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.size() >= 2 && name.compare(name.size() - 2, 2, "gz") == 0;
}

std::unique_ptr<ContentReader> open_content(const fs::path& file) {
  if (is_gzip_name(file)) return std::make_unique<GzipReader>(file);
  return std::make_unique<TextReader>(file);
}

void check_utf8_text(const fs::path& file) {
  FileSource source(file);
  std::vector<char> buffer(kInputChunk);
  Utf8Validator validator;
  while (std::size_t n = source.read(buffer.data(), buffer.size())) {
    if (auto bad = validator.feed(reinterpret_cast<unsigned char*>(buffer.data()), n); bad >= 0)
      not_utf8(file, bad);
  }
  if (auto bad = validator.finish(); bad >= 0) not_utf8(file, bad);
}

void verify_content(const fs::path& file) {
  // Text needs only the UTF-8 check, because the line-end conversion cannot fail. Gzip content is
  // inflated in full and discarded, and its decompressed bytes are not checked as UTF-8.
  if (!is_gzip_name(file)) return check_utf8_text(file);
  GzipReader reader(file);
  std::vector<char> buffer(kInputChunk * 4);
  while (reader.read(buffer.data(), buffer.size()) > 0) {
  }
}

}  // namespace vela::storage::azure_blob
