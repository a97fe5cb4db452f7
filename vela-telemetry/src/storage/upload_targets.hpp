#pragma once
// Rules shared by every object storage provider: which local files an upload command sends, under
// which destination name, and where a downloaded object may land on the local disk.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.hpp"

namespace vela::storage {

// A failure of a storage command that ends it with status 1; the text is the one diagnostic shown.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an upload command was asked to send: a wildcard pattern (`paths`) wins over `file`.
struct UploadSources {
  std::optional<std::filesystem::path> file;
  std::optional<std::string> paths;
};

// Destination name (object key, or path in a file system) of one local file:
//   wildcard match: location + base name when location ends with "/", else location + "/" + base name
//   single file:    location + base name when location ends with "/", else location itself
// The name is returned unchanged otherwise (a location starting with "/" keeps its "/").
std::string destination_name(std::string_view location, const std::filesystem::path& local_file,
                             bool from_wildcard);

// Expands one wildcard pattern ("*", "?", bracket classes, in any path component, no recursion).
// Names starting with "." are not matched by a wildcard; matches come in directory order, unsorted;
// a pattern without wildcards gives itself when it exists. Nothing matched gives an empty list.
std::vector<std::filesystem::path> expand_wildcard(const std::string& pattern);

// Throws StorageError unless the path names a regular file (following symbolic links): a folder
// matched by a wildcard makes the upload fail instead of being skipped.
void require_regular_file(const std::filesystem::path& local_file);

// Sends one local file to its destination name; throws on failure.
using UploadOne =
    std::function<void(const std::filesystem::path& local_file, const std::string& destination)>;

// The upload loop of every provider. With paths: logs "Use matcher to search for files: %s",
// expands the pattern, and for each match logs "File to upload: %s" and "Upload destination: %s"
// (all debug) and calls `upload_one`. Without paths the same for the single file. Before each call
// the file is checked with require_regular_file. The first failure propagates: files already sent
// stay sent and the rest are not tried. `adjust_destination`, when given, lets a provider adjust
// the name before it is logged and used (ADLS adds a leading "/").
void for_each_upload(const UploadSources& sources, std::string_view location,
                     const utils::Logger& log, const UploadOne& upload_one,
                     const std::function<std::string(std::string)>& adjust_destination = {});

// Where an object key lands below `local_dir`, decided on resolved paths (symbolic links followed,
// "." and ".." applied): nullopt when the key is absolute, climbs out of `local_dir`, or (for a file
// key) resolves to `local_dir` itself. Folder markers (keys ending in "/") may resolve to it.
std::optional<std::filesystem::path> contained_destination(const std::filesystem::path& local_dir,
                                                           std::string_view key);

}  // namespace vela::storage
