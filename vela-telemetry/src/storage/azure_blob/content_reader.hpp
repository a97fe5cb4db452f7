#pragma once
// What is sent for a local file: files whose name ends in "gz" are sent decompressed; every other
// file is read as UTF-8 text with its line ends ("\r\n", "\r") turned into "\n". Both are streamed
// in bounded pieces, so a file of any size is sent without holding it in memory.
#include <cstddef>
#include <filesystem>
#include <memory>

namespace vela::storage::azure_blob {

class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Fills up to `capacity` bytes of `buffer`; 0 means the content has ended.
  // Throws StorageError on a damaged gzip stream or on text that is not UTF-8.
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
};

// True for names ending in "gz" (".gz", ".tgz", ...), which are sent decompressed.
bool is_gzip_name(const std::filesystem::path& file);

std::unique_ptr<ContentReader> open_content(const std::filesystem::path& file);

// Reads the whole file once and throws StorageError unless it is UTF-8 text.
void check_utf8_text(const std::filesystem::path& file);

// Reads the whole content once (decompressing or checking the text) and throws StorageError when
// it cannot be sent, so that such a file is refused before the remote file is created (which
// would empty an existing one).
void verify_content(const std::filesystem::path& file);

}  // namespace vela::storage::azure_blob
