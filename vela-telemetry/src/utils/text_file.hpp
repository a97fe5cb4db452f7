#pragma once
// Files that the user names on the command line or in a configuration (credentials, keys, proxy
// and header lists): read whole, as text, or refused with one line that names the path. A folder,
// an unreadable file or a binary file is never taken for an empty one.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vela::utils {

class TextFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Larger than any credential, key or list file; stops a wrong path (a log, a device) early.
constexpr std::size_t kMaxTextFileBytes = 16u << 20;

// The whole file. Throws TextFileError "Cannot read the <what> <path>: <reason>" when the path is
// missing, a folder or another non-regular file, unreadable, larger than `max_bytes`, or holds
// bytes that text does not (NUL, or invalid UTF-8).
std::string read_text_file(const std::filesystem::path& path, std::string_view what,
                           std::size_t max_bytes = kMaxTextFileBytes);

// As read_text_file, but a path where nothing exists gives none (optional files such as the
// no-proxy list or the shared AWS files).
std::optional<std::string> read_text_file_if_present(const std::filesystem::path& path, std::string_view what,
                                                     std::size_t max_bytes = kMaxTextFileBytes);

// True when `text` is valid UTF-8 without NUL bytes.
bool is_text(std::string_view text);

}  // namespace vela::utils
