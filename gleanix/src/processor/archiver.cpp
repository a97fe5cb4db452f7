#include "processor/archiver.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "processor/interrupt.hpp"
#include "processor/log.hpp"
#include "processor/progress.hpp"

namespace gleanix::processor {

using models::Error;
using models::MaybeError;
using models::SystemErrorText;

namespace {

// ---------------------------------------------------------------------------------------------
// gzip layer

constexpr int kGzipLevel = 6;
constexpr size_t kDeflateBlock = 1024 * 1024;  // input per independently compressed block

// Member header: magic, deflate, no flags (no name, no comment), time 0, no extra flags (level 6),
// OS 255 (unknown).
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

// An empty stored block's length and its complement, after its 3 header bits and the padding.
constexpr unsigned char kStoredEmpty[4] = {0x00, 0x00, 0xff, 0xff};

struct CompressedBlock {
  std::string data;
  uint32_t crc = 0;
  size_t length = 0;
  std::string error;
};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread: its tables are large, and a block is compressed by one thread.
libdeflate_compressor* threadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor{
      libdeflate_alloc_compressor(kGzipLevel)};
  return compressor.get();
}

// Walks the blocks of a complete raw deflate stream, decoding every symbol but writing nothing
// out: enough to find where its last block starts, and to check that it is whole and stands for
// the expected number of bytes. About three times cheaper than inflating it.
class DeflateWalker {
 public:
  DeflateWalker(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  // The bit offset of the final block's header, and the bits left over in the last byte.
  bool walk(size_t expectedLength, uint64_t& finalBlockBit, int& unusedBits) {
    uint64_t produced = 0;
    for (;;) {
      finalBlockBit = pos_;
      const bool final = bits(1);
      const uint32_t type = bits(2);
      if (type == 0) {
        pos_ = (pos_ + 7) & ~uint64_t{7};
        const uint32_t length = bits(16);
        if (bits(16) != (~length & 0xffffu)) return false;
        pos_ += uint64_t{length} * 8;
        produced += length;
      } else if (type == 1) {
        if (!codes(fixedTables().literals, fixedTables().distances, produced)) return false;
      } else if (type == 2) {
        Huffman literals, distances;
        if (!dynamicTables(literals, distances) || !codes(literals, distances, produced)) return false;
      } else {
        return false;
      }
      if (!ok_ || pos_ > uint64_t{size_} * 8) return false;
      if (final) break;
    }
    unusedBits = static_cast<int>((8 - pos_ % 8) % 8);
    return (pos_ + 7) / 8 == size_ && produced == expectedLength;
  }

 private:
  static constexpr int kMaxBits = 15;
  static constexpr int kFastBits = 10;  // codes up to this long decode by one table look-up

  struct Huffman {
    uint16_t count[kMaxBits + 1] = {};
    uint16_t symbol[288] = {};
    uint16_t fast[1 << kFastBits] = {};  // symbol << 4 | length; 0 for longer codes
  };
  struct FixedTables {
    Huffman literals, distances;
  };

  // The next bits of the stream, least significant first; zeros past its end.
  uint64_t peek() const {
    const size_t byte = static_cast<size_t>(pos_ >> 3);
    uint64_t v = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&v, data_ + byte, 8);
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    } else {
      for (size_t i = 0; byte + i < size_; ++i) v |= uint64_t{data_[byte + i]} << (8 * i);
    }
    return v >> (pos_ & 7);
  }

  uint32_t bits(int n) {
    if (pos_ + static_cast<uint64_t>(n) > uint64_t{size_} * 8) {
      ok_ = false;
      return 0;
    }
    const uint32_t v = static_cast<uint32_t>(peek() & ((uint64_t{1} << n) - 1));
    pos_ += static_cast<uint64_t>(n);
    return v;
  }

  // Canonical code from code lengths; over-subscribed sets are refused, incomplete ones are
  // allowed (a distance code may have one symbol).
  static bool build(Huffman& h, const uint8_t* lengths, int n) {
    for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
    h.count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = left * 2 - h.count[len];
      if (left < 0) return false;
    }
    uint16_t offset[kMaxBits + 2] = {};
    for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = static_cast<uint16_t>(offset[len] + h.count[len]);
    for (int s = 0; s < n; ++s)
      if (lengths[s]) h.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    // Codes go out most significant bit first, so the table is indexed by the reversed code.
    uint32_t code = 0;
    int index = 0;
    for (int len = 1; len <= kMaxBits; ++len, code <<= 1) {
      for (int k = 0; k < h.count[len]; ++k, ++code, ++index) {
        if (len > kFastBits) continue;
        uint32_t reversed = 0;
        for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        for (uint32_t r = reversed; r < (1u << kFastBits); r += 1u << len)
          h.fast[r] = static_cast<uint16_t>(h.symbol[index] << 4 | len);
      }
    }
    return true;
  }

  int decode(const Huffman& h) {
    const uint16_t entry = h.fast[peek() & ((1u << kFastBits) - 1)];
    if (entry) {
      pos_ += entry & 15u;
      return entry >> 4;
    }
    int code = 0, first = 0, index = 0;  // longer codes: one bit at a time
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(bits(1));
      const int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

  static const FixedTables& fixedTables() {
    static const FixedTables tables = [] {
      FixedTables t;
      uint8_t lengths[288];
      for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      build(t.literals, lengths, 288);
      for (int s = 0; s < 30; ++s) lengths[s] = 5;
      build(t.distances, lengths, 30);
      return t;
    }();
    return tables;
  }

  bool dynamicTables(Huffman& literals, Huffman& distances) {
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const int nlen = static_cast<int>(bits(5)) + 257;
    const int ndist = static_cast<int>(bits(5)) + 1;
    const int ncode = static_cast<int>(bits(4)) + 4;
    if (nlen > 286 || ndist > 30) return false;
    uint8_t lengths[320] = {};
    for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<uint8_t>(bits(3));
    Huffman lengthCode;
    if (!build(lengthCode, lengths, 19)) return false;
    int i = 0;
    while (i < nlen + ndist && ok_) {
      const int symbol = decode(lengthCode);
      if (symbol < 0) return false;
      if (symbol < 16) {
        lengths[i++] = static_cast<uint8_t>(symbol);
        continue;
      }
      uint8_t value = 0;
      int repeat = 0;
      if (symbol == 16) {
        if (i == 0) return false;
        value = lengths[i - 1];
        repeat = 3 + static_cast<int>(bits(2));
      } else if (symbol == 17) {
        repeat = 3 + static_cast<int>(bits(3));
      } else {
        repeat = 11 + static_cast<int>(bits(7));
      }
      if (i + repeat > nlen + ndist) return false;
      while (repeat--) lengths[i++] = value;
    }
    if (!ok_ || lengths[256] == 0) return false;  // a block without its end code
    return build(literals, lengths, nlen) && build(distances, lengths + nlen, ndist);
  }

  bool codes(const Huffman& literals, const Huffman& distances, uint64_t& produced) {
    static constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                   33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    while (ok_) {
      int symbol = decode(literals);
      if (symbol < 0) return false;
      if (symbol < 256) {
        ++produced;
        continue;
      }
      if (symbol == 256) return true;
      symbol -= 257;
      if (symbol >= 29) return false;
      const uint32_t length = kLengthBase[symbol] + bits(kLengthExtra[symbol]);
      const int distanceSymbol = decode(distances);
      if (distanceSymbol < 0 || distanceSymbol >= 30) return false;
      const uint32_t distance = kDistanceBase[distanceSymbol] + bits(kDistanceExtra[distanceSymbol]);
      if (distance > produced) return false;  // each block stands alone: no reach into another
      produced += length;
    }
    return false;
  }

  const unsigned char* data_;
  size_t size_;
  uint64_t pos_ = 0;
  bool ok_ = true;
};

// Turns a complete raw deflate stream into a piece that other pieces may follow: the final-block
// bit of its last block is cleared, and an empty stored block brings it to a byte boundary (what
// a sync flush writes).
bool makeJoinable(std::string& deflated, size_t inputLength, std::string& error) {
  uint64_t lastBlockBit = 0;
  int unusedBits = 0;
  DeflateWalker walker(reinterpret_cast<const unsigned char*>(deflated.data()), deflated.size());
  if (!walker.walk(inputLength, lastBlockBit, unusedBits)) {
    error = "compressed block does not decode to its input";
    return false;
  }
  deflated[lastBlockBit / 8] = static_cast<char>(deflated[lastBlockBit / 8] & ~(1 << (lastBlockBit % 8)));
  // The stored block's 3 header bits (all zero) go into the unused bits of the last byte when
  // they fit, else into one more zero byte; the rest of that byte is padding.
  if (unusedBits < 3) deflated.push_back('\0');
  deflated.append(reinterpret_cast<const char*>(kStoredEmpty), sizeof kStoredEmpty);
  return true;
}

// Input of one block, filled in place and handed whole to the compressor that takes it.
struct InputBlock {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// Raw deflate of one block, independent of the others. Every block but the last is made
// joinable, so the blocks concatenate into one valid deflate stream.
CompressedBlock deflateBlock(const InputBlock& input, bool last) {
  CompressedBlock out;
  out.length = input.size;
  out.crc = libdeflate_crc32(0, input.data.get(), input.size);
  libdeflate_compressor* compressor = threadCompressor();
  if (!compressor) {
    out.error = "compressor initialisation failed";
    return out;
  }
  out.data.resize(libdeflate_deflate_compress_bound(compressor, input.size) + 8);
  const size_t n =
      libdeflate_deflate_compress(compressor, input.data.get(), input.size, out.data.data(), out.data.size());
  if (n == 0) {
    out.error = "compression failed";
    return out;
  }
  out.data.resize(n);
  if (!last && !makeJoinable(out.data, input.size, out.error)) out.data.clear();
  return out;
}

MaybeError writeAll(int fd, const std::string& name, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{SystemErrorText("write", name, errno)};
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return std::nullopt;
}

// A few threads that run compression tasks in submission order of pickup.
class CompressorPool {
 public:
  // Starts as many of `threads` as the system allows; size() tells how many.
  explicit CompressorPool(unsigned threads) {
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  size_t size() const { return threads_.size(); }
  ~CompressorPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::future<CompressedBlock> submit(std::packaged_task<CompressedBlock()> task) {
    auto future = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return future;
  }

 private:
  void run() {
    for (;;) {
      std::packaged_task<CompressedBlock()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<CompressedBlock()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

unsigned archiveCompressorThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

struct GzipStream::Impl {
  Impl(int f, std::string n) : fd(f), name(std::move(n)) {}
  int fd;
  std::string name;
  unsigned threads = 1;
  std::unique_ptr<CompressorPool> pool;  // null: compress on the calling thread
  size_t maxInFlight = 0;
  std::deque<std::future<CompressedBlock>> inFlight;  // bounded by maxInFlight
  InputBlock block;                                  // input gathered for the next block
  bool headerWritten = false;
  bool finished = false;
  uLong crc = crc32(0L, Z_NULL, 0);  // of everything joined so far
  uint64_t length = 0;
  MaybeError error;

  void put(const CompressedBlock& b) {
    if (error) return;
    if (!b.error.empty()) {
      error = Error{name + ": " + b.error};
      return;
    }
    if (!headerWritten) {
      error = writeAll(fd, name, kGzipHeader, sizeof kGzipHeader);
      headerWritten = true;
      if (error) return;
    }
    error = writeAll(fd, name, b.data.data(), b.data.size());
    crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.length));
    length += b.length;
  }

  void newBlock() {
    block.data.reset(new char[kDeflateBlock]);
    block.size = 0;
  }

  void flushBlock(bool last) {
    InputBlock input = std::move(block);
    newBlock();
    // Threads only pay off from the second block on: a small archive never starts any.
    if (!pool && !last && threads > 1) {
      pool = std::make_unique<CompressorPool>(threads);
      maxInFlight = 2 * pool->size();
      if (pool->size() < 2) threads = 1, pool.reset();  // the system refused threads: stay serial
    }
    if (!pool) {
      put(deflateBlock(input, last));
      return;
    }
    inFlight.push_back(pool->submit(std::packaged_task<CompressedBlock()>(
        [in = std::move(input), last] { return deflateBlock(in, last); })));
    while (inFlight.size() > maxInFlight || (last && !inFlight.empty())) {
      put(inFlight.front().get());
      inFlight.pop_front();
    }
  }
};

GzipStream::GzipStream(int fd, std::string name, unsigned threads)
    : impl_(std::make_unique<Impl>(fd, std::move(name))) {
  impl_->threads = threads;
  impl_->newBlock();
}

GzipStream::~GzipStream() {
  // Wait for blocks still being compressed before the pool and buffers go away.
  for (auto& f : impl_->inFlight) f.wait();
}

MaybeError GzipStream::Write(const char* data, size_t size) {
  Impl& s = *impl_;
  char* tail = s.block.data.get() + s.block.size;
  if (data == tail && size <= kDeflateBlock - s.block.size) {
    // Already in place (read into Space()).
    s.block.size += size;
    if (s.block.size == kDeflateBlock && !s.error) s.flushBlock(false);
    return s.error;
  }
  while (size > 0 && !s.error) {
    size_t take = std::min(size, kDeflateBlock - s.block.size);
    std::memcpy(s.block.data.get() + s.block.size, data, take);
    s.block.size += take;
    data += take;
    size -= take;
    if (s.block.size == kDeflateBlock) s.flushBlock(false);
  }
  return s.error;
}

std::span<char> GzipStream::Space() {
  Impl& s = *impl_;
  return {s.block.data.get() + s.block.size, kDeflateBlock - s.block.size};
}

MaybeError GzipStream::Finish() {
  Impl& s = *impl_;
  if (s.finished) return s.error;
  s.finished = true;
  if (!s.error) s.flushBlock(true);
  if (s.error) return s.error;
  unsigned char trailer[8];
  uint32_t crc = static_cast<uint32_t>(s.crc);
  uint32_t isize = static_cast<uint32_t>(s.length & 0xffffffffu);
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
  }
  s.error = writeAll(s.fd, s.name, trailer, sizeof trailer);
  return s.error;
}

namespace {

// ---------------------------------------------------------------------------------------------
// tar layer

std::string fdName(int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "archive" : target.string();
}

struct TarSink {
  GzipStream* gzip;
};

la_ssize_t tarWrite(struct archive* a, void* ctx, const void* buffer, size_t length) {
  auto* sink = static_cast<TarSink*>(ctx);
  if (auto err = sink->gzip->Write(static_cast<const char*>(buffer), length)) {
    archive_set_error(a, EIO, "%s", err->message.c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

std::string archiveErrorText(struct archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? text : fallback;
}

std::string userName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}

std::string groupName(gid_t gid) {
  struct group gr;
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->gr_name;
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Lines of a "sha256sum" listing, one per entry, each digest taken from the bytes as they go
// into the archive (no second read).
class ManifestBuilder {
 public:
  ManifestBuilder() : ctx_(EVP_MD_CTX_new()) {}
  ~ManifestBuilder() { EVP_MD_CTX_free(ctx_); }
  ManifestBuilder(const ManifestBuilder&) = delete;
  ManifestBuilder& operator=(const ManifestBuilder&) = delete;

  bool begin(const std::string& name) {
    name_ = name;
    return ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  void update(const char* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  void end() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    // Names holding a backslash or a line break are escaped, and the line marked with a
    // leading backslash, the way the checking tool reads them.
    std::string escaped;
    for (char c : name_) {
      if (c == '\\') escaped += "\\\\";
      else if (c == '\n') escaped += "\\n";
      else escaped += c;
    }
    if (escaped.size() != name_.size()) text_ += '\\';
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      text_ += kHex[digest[i] >> 4];
      text_ += kHex[digest[i] & 15];
    }
    text_ += "  " + escaped + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  EVP_MD_CTX* ctx_;
  std::string name_;
  std::string text_;
};

MaybeError addEntry(struct archive* tarWriter, const std::string& path, const std::string& entryName, bool skipRoot,
                    ManifestBuilder* manifest, GzipStream* gzip);
MaybeError addManifest(struct archive* tarWriter, const std::string& content);

using Entries = std::vector<std::pair<std::string, std::string>>;  // entry name, file path
// Adds one entry (name, path) to the archive being written.
using AddEntry = std::function<MaybeError(const std::string&, const std::string&)>;
// Hands every entry of an archive to `add`, stopping at the first error, which it returns.
using EntrySource = std::function<MaybeError(const AddEntry& add)>;

EntrySource entriesOf(const Entries& entries) {
  return [&entries](const AddEntry& add) -> MaybeError {
    for (const auto& [name, path] : entries)
      if (auto err = add(name, path)) return err;
    return std::nullopt;
  };
}

// Writes one complete archive of the entries `source` hands out (and, when asked, the manifest
// of them last); the first error wins, and the tar and gzip streams are finished in every case.
MaybeError writeArchive(const EntrySource& source, int outFd, bool skipRoot, bool withManifest = false) {
  GzipStream gzip(outFd, fdName(outFd), archiveCompressorThreads());
  TarSink sink{&gzip};
  struct archive* tar = archive_write_new();
  if (!tar) return Error{"cannot create tar writer"};
  MaybeError first;
  archive_write_set_format_pax_restricted(tar);
  // No blocking: every write goes straight to the gzip layer, which gathers its own blocks, so
  // entry data is not copied into a tar block first (and the stream ends at the end marker).
  archive_write_set_bytes_per_block(tar, 0);
  if (archive_write_open(tar, &sink, nullptr, tarWrite, nullptr) != ARCHIVE_OK) {
    first = Error{archiveErrorText(tar, "cannot open tar writer")};
  } else {
    std::optional<ManifestBuilder> manifest;
    if (withManifest) manifest.emplace();
    first = source([&](const std::string& name, const std::string& path) {
      return addEntry(tar, path, name, skipRoot, manifest ? &*manifest : nullptr, &gzip);
    });
    if (!first && manifest) first = addManifest(tar, manifest->text());
    if (archive_write_close(tar) != ARCHIVE_OK && !first) first = Error{archiveErrorText(tar, "cannot finish tar stream")};
  }
  archive_write_free(tar);
  auto gzipError = gzip.Finish();
  if (!first) first = gzipError;
  return first;
}

// Every non-folder below `folder` (symbolic links not followed), named "<folder name>/<relative path>".
models::Result<std::vector<std::pair<std::string, std::string>>> listFolder(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return Error{SystemErrorText("lstat", folder, errno)};
  std::string root = baseName(folder);
  std::function<MaybeError(const std::string&, const std::string&)> walk =
      [&](const std::string& dir, const std::string& rel) -> MaybeError {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Error{SystemErrorText("open", dir, errno)};
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr) return Error{SystemErrorText("readdirent", dir, readErr)};
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string path = dir + "/" + n;
      std::string name = rel + "/" + n;
      struct stat es;
      if (::lstat(path.c_str(), &es) != 0) return Error{SystemErrorText("lstat", path, errno)};
      if (S_ISDIR(es.st_mode)) {
        if (auto err = walk(path, name)) return err;
      } else {
        out.emplace_back(name, path);
      }
    }
    return std::nullopt;
  };
  if (S_ISDIR(st.st_mode)) {
    if (auto err = walk(folder, root)) return *err;
  } else {
    out.emplace_back(root, folder);
  }
  return out;
}

// Creates the archive file and writes the entries. Inside a workspace a failed archive stays as it
// is (its "ERROR" result records the failure, and the source stays beside it). With `publish` (the
// bundle in the output folder, which uploaders pick up), the archive is written under a hidden
// temporary name beside its final one, renamed when complete and removed on failure, so the final
// name never shows a partial archive, even when the run is killed.
MaybeError writeArchiveFile(const std::string& archivePath, const EntrySource& entries, bool skipRoot, bool publish,
                            bool withManifest = false) {
  std::string writePath = archivePath;
  if (publish) {
    auto slash = archivePath.rfind('/');
    size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    writePath = archivePath.substr(0, nameAt) + "." + archivePath.substr(nameAt) + ".partial";
  }
  std::optional<RemoveOnInterrupt> partial;
  if (publish) partial.emplace(writePath);
  int fd = ::open(writePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error err{SystemErrorText("open", writePath, errno)};
    Log().Error("Error writing archive:" + err.message);
    return err;
  }
  MaybeError err = writeArchive(entries, fd, skipRoot, withManifest);
  if (!err && ::close(fd) != 0) {
    err = Error{SystemErrorText("close", writePath, errno)};
  } else if (err) {
    ::close(fd);
  }
  if (!err && publish && ::rename(writePath.c_str(), archivePath.c_str()) != 0)
    err = Error{SystemErrorText("rename", writePath, errno)};
  if (err) {
    Log().Error("Error creating archive:" + err->message);
    if (publish) ::unlink(writePath.c_str());
  }
  return err;
}

void removeAll(const std::string& path, const char* what) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) Log().Errorf("Error during removing {}{}: {}", what, path, ec.message());
}

}  // namespace

MaybeError addToArchive(struct archive* tarWriter, const std::string& path, const std::string& entryName,
                        bool skipRoot) {
  return addEntry(tarWriter, path, entryName, skipRoot, nullptr, nullptr);
}

namespace {

// With `gzip` (the stream under `tarWriter`), the content is read straight into its block.
MaybeError addEntry(struct archive* tarWriter, const std::string& path, const std::string& entryName, bool skipRoot,
                    ManifestBuilder* manifest, GzipStream* gzip) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{SystemErrorText("open", path, errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return Error{SystemErrorText("stat", path, errno)};
  // Only regular content goes in: reading a pipe or device could block or never end.
  if (!S_ISREG(st.st_mode)) return Error{path + " is not a regular file"};

  std::string name = entryName;
  if (skipRoot) {
    auto slash = name.find('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
  }
  if (manifest && !manifest->begin(name)) return Error{"cannot start the digest of " + path};

  struct archive_entry* entry = archive_entry_new();
  if (!entry) return Error{"cannot create tar header for " + path};
  archive_entry_copy_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, st.st_mode & 07777);
  archive_entry_set_uid(entry, st.st_uid);
  archive_entry_set_gid(entry, st.st_gid);
  archive_entry_copy_uname(entry, userName(st.st_uid).c_str());
  archive_entry_copy_gname(entry, groupName(st.st_gid).c_str());
  archive_entry_set_size(entry, st.st_size);
  time_t mtime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
  archive_entry_set_mtime(entry, mtime, 0);
  int rc = archive_write_header(tarWriter, entry);
  archive_entry_free(entry);
  if (rc < ARCHIVE_WARN) return Error{archiveErrorText(tarWriter, "cannot write tar header")};

  static constexpr size_t kCopyBuffer = 256 * 1024;
  std::vector<char> buffer;
  if (!gzip) buffer.resize(kCopyBuffer);
  if (st.st_size > 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  int64_t remaining = st.st_size;  // the header promised this many bytes
  while (remaining > 0) {
    std::span<char> room = gzip ? gzip->Space() : std::span<char>(buffer);
    ssize_t n = ::read(fd, room.data(), static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(room.size()))));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{SystemErrorText("read", path, errno)};
    }
    if (n == 0) return Error{path + ": file shrank while being archived"};
    // Digest first: once written, a full block is handed to a compressor.
    if (manifest) manifest->update(room.data(), static_cast<size_t>(n));
    if (archive_write_data(tarWriter, room.data(), static_cast<size_t>(n)) < 0)
      return Error{archiveErrorText(tarWriter, "cannot write tar data")};
    remaining -= n;
  }
  if (archive_write_finish_entry(tarWriter) < ARCHIVE_WARN)
    return Error{archiveErrorText(tarWriter, "cannot finish tar entry")};
  if (manifest) manifest->end();
  return std::nullopt;
}

// The manifest itself, from memory, as the archive's last entry.
MaybeError addManifest(struct archive* tarWriter, const std::string& content) {
  struct archive_entry* entry = archive_entry_new();
  if (!entry) return Error{"cannot create tar header for " + std::string(kManifestName)};
  archive_entry_copy_pathname(entry, kManifestName);
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_uid(entry, ::geteuid());
  archive_entry_set_gid(entry, ::getegid());
  archive_entry_copy_uname(entry, userName(::geteuid()).c_str());
  archive_entry_copy_gname(entry, groupName(::getegid()).c_str());
  archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
  archive_entry_set_mtime(entry, ::time(nullptr), 0);
  int rc = archive_write_header(tarWriter, entry);
  archive_entry_free(entry);
  if (rc < ARCHIVE_WARN) return Error{archiveErrorText(tarWriter, "cannot write tar header")};
  if (!content.empty() && archive_write_data(tarWriter, content.data(), content.size()) < 0)
    return Error{archiveErrorText(tarWriter, "cannot write tar data")};
  if (archive_write_finish_entry(tarWriter) < ARCHIVE_WARN)
    return Error{archiveErrorText(tarWriter, "cannot finish tar entry")};
  return std::nullopt;
}

}  // namespace

MaybeError createArchiveFromSingleFile(const std::string& path, int outFd, bool skipRoot) {
  const Entries entries{{baseName(path), path}};
  return writeArchive(entriesOf(entries), outFd, skipRoot);
}

MaybeError createArchiveFromMultipleFiles(const std::map<std::string, std::string>& entries, int outFd,
                                          bool skipRoot) {
  const Entries list(entries.begin(), entries.end());
  return writeArchive(entriesOf(list), outFd, skipRoot);
}

void CompletedFiles::Push(std::string path) {
  {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(path));
  }
  cv_.notify_one();
}

void CompletedFiles::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void CompletedFiles::Abandon() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // complete already
    closed_ = abandoned_ = true;
  }
  cv_.notify_all();
}

bool CompletedFiles::Abandoned() {
  std::lock_guard lock(mu_);
  return abandoned_;
}

std::optional<std::string> CompletedFiles::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !paths_.empty(); });
  if (paths_.empty()) return std::nullopt;
  std::string path = std::move(paths_.front());
  paths_.pop_front();
  return path;
}

MaybeError ArchiveSingleFile(const std::string& path, bool deleteSource) {
  const Entries entries{{baseName(path), path}};
  if (auto err = writeArchiveFile(path + ".tar.gz", entriesOf(entries), false, false)) return err;
  if (deleteSource && ::unlink(path.c_str()) != 0)
    Log().Errorf("Error during removing {}: {}", path, SystemErrorText("remove", path, errno));
  return std::nullopt;
}

MaybeError ArchiveLabelFolder(const std::string& folder) {
  auto entries = listFolder(folder);
  if (!entries) return entries.error();
  if (auto err = writeArchiveFile(folder + ".tar.gz", entriesOf(entries.value()), false, false)) return err;
  removeAll(folder, "label folder ");
  return std::nullopt;
}

namespace {

// The files `completed` hands out, as they come, then whatever else the folder holds once it is
// closed: the same entries as a walk after processing, named as the walk names them.
EntrySource streamedEntries(const std::string& workspaceFolder, CompletedFiles& completed) {
  return [&workspaceFolder, &completed](const AddEntry& add) -> MaybeError {
    const std::string root = baseName(workspaceFolder);
    const std::string inside = workspaceFolder + "/";
    std::set<std::string> added;
    while (auto path = completed.Next()) {
      if (!path->starts_with(inside)) continue;
      std::string name = root + "/" + path->substr(inside.size());
      if (!added.insert(name).second) continue;
      if (auto err = add(name, *path)) return err;
    }
    if (completed.Abandoned()) return Error{"processing of workspace " + root + " ended early"};
    auto rest = listFolder(workspaceFolder);
    if (!rest) return rest.error();
    for (const auto& [name, path] : rest.value())
      if (!added.contains(name))
        if (auto err = add(name, path)) return err;
    return std::nullopt;
  };
}

}  // namespace

MaybeError ArchiveWorkspace(const std::string& workspaceFolder, const std::string& outputFolder, bool deleteSource,
                            bool withManifest, CompletedFiles* completed) {
  std::string archivePath = outputFolder + "/" + baseName(workspaceFolder) + ".tar.gz";
  if (completed) {
    if (auto err = writeArchiveFile(archivePath, streamedEntries(workspaceFolder, *completed), true, true, withManifest))
      return err;
  } else {
    auto entries = listFolder(workspaceFolder);
    if (!entries) return entries.error();
    if (auto err = writeArchiveFile(archivePath, entriesOf(entries.value()), true, true, withManifest)) return err;
  }
  if (deleteSource) removeAll(workspaceFolder, "label folder ");
  return std::nullopt;
}

LabelArchiverJobResult archiveLabelFolderProcess(int worker, const std::string& folder) {
  Log().Debugf(" {} - archiving label folder: {}", worker, folder);
  auto err = ArchiveLabelFolder(folder);
  return {folder, err ? "ERROR " + err->message : "OK"};
}

WorkspaceArchiverJobResult archiveWorkspaceProcess(int worker, const WorkspaceArchiverJob& job) {
  Log().Debugf(" {} - archiving workspace: {}", worker, job.WorkspaceName);
  ProgressStage("packing " + job.WorkspaceName);
  auto err = ArchiveWorkspace(job.TempFolder, job.RootWorkFolder, job.DeleteProcessedFiles, job.IntegrityManifest,
                              job.Completed.get());
  return {job.WorkspaceName, err ? "ERROR " + err->message : "OK"};
}

void ArchiveLabelProcessor(int worker, std::latch& done, std::vector<LabelArchiverJobResult>& results,
                           std::mutex& resultsLock, Channel<LabelArchiverJob>& jobs) {
  while (auto job = jobs.Receive()) {
    auto result = archiveLabelFolderProcess(worker, job->Folder);
    std::lock_guard lock(resultsLock);
    results.push_back(std::move(result));
  }
  done.count_down();
}

void ArchiveWorkspaceProcessor(int worker, std::latch& done, std::vector<WorkspaceArchiverJobResult>& results,
                               std::mutex& resultsLock, Channel<WorkspaceArchiverJob>& jobs) {
  while (auto job = jobs.Receive()) {
    auto result = archiveWorkspaceProcess(worker, *job);
    std::lock_guard lock(resultsLock);
    results.push_back(std::move(result));
  }
  done.count_down();
}

}  // namespace gleanix::processor
