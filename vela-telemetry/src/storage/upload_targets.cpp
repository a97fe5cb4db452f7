/*
 * Implements the shared path rules for uploads and downloads. for_each_upload expands the wildcard
 * or takes the single file, then works through each one in turn. For each file it derives the
 * destination name, lets the provider adjust it, checks that the source is a regular file, and
 * calls the provider's upload, reporting progress per file. contained_destination resolves a key
 * below a local directory and rejects any result outside it.
 */
#include "storage/upload_targets.hpp"

#include <glob.h>

#include <fmt/format.h>

#include <system_error>

#include "utils/transfer_progress.hpp"

namespace vela::storage {

namespace fs = std::filesystem;

// For example, with "/tmp/a.txt", location "logs/" gives "logs/a.txt". Location "logs" gives
// "logs/a.txt" for a wildcard match and "logs" for a single file.
std::string destination_name(std::string_view location, const fs::path& local_file,
                             bool from_wildcard) {
  const std::string base = local_file.filename().string();
  const bool is_folder = !location.empty() && location.back() == '/';
  if (is_folder) return std::string(location) + base;
  if (from_wildcard) return std::string(location) + "/" + base;
  return std::string(location);
}

std::vector<fs::path> expand_wildcard(const std::string& pattern) {
  // Backslashes are ordinary characters in these patterns; brackets quote a wildcard ("[*]").
  glob_t found{};
  // GLOB_NOSORT leaves matches in directory order, and GLOB_NOESCAPE keeps backslashes literal.
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found);
  std::vector<fs::path> matches;
  if (rc == 0) {
    matches.reserve(found.gl_pathc);
    for (size_t i = 0; i < found.gl_pathc; ++i) matches.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  if (rc == GLOB_NOSPACE) throw StorageError("Out of memory while expanding " + pattern);
  // GLOB_NOMATCH and unreadable folders both mean: nothing to send from there.
  return matches;
}

void require_regular_file(const fs::path& local_file) {
  std::error_code ec;
  // fs::status follows symbolic links, and any failure to stat the path is reported as not found.
  const auto status = fs::status(local_file, ec);
  if (ec || !fs::exists(status)) throw StorageError("File not found: " + local_file.string());
  if (fs::is_directory(status))
    throw StorageError("Cannot upload " + local_file.string() + ": it is a directory");
  if (!fs::is_regular_file(status))
    throw StorageError("Cannot upload " + local_file.string() + ": not a regular file");
}

void for_each_upload(const UploadSources& sources, std::string_view location,
                     const utils::Logger& log, const UploadOne& upload_one,
                     const std::function<std::string(std::string)>& adjust_destination) {
  auto send = [&](const fs::path& local_file, bool from_wildcard) {
    log.debug(fmt::format("File to upload: {}", local_file.string()));
    std::string destination = destination_name(location, local_file, from_wildcard);
    if (adjust_destination) destination = adjust_destination(std::move(destination));
    log.debug(fmt::format("Upload destination: {}", destination));
    require_regular_file(local_file);
    upload_one(local_file, destination);
  };

  if (sources.paths) {
    log.debug(fmt::format("Use matcher to search for files: {}", *sources.paths));
    const auto matches = expand_wildcard(*sources.paths);
    // Progress counts the matches; an empty match list sends nothing and still returns normally.
    utils::TransferProgress progress(matches.size());
    for (const auto& match : matches) {
      send(match, true);
      progress.file_done();
    }
    return;
  }
  // Reached only without paths, so a missing file here means the command was given nothing at all.
  if (!sources.file) throw StorageError("Nothing to upload: neither a file nor paths were given");
  utils::TransferProgress progress(1);
  send(*sources.file, false);
  progress.file_done();
}

namespace {

// True when `inner` is `outer` or lies below it; both are resolved, normal paths.
bool is_within(const fs::path& outer, const fs::path& inner) {
  // Compares component by component from the start; inner may have more components than outer.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator of the folder
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> contained_destination(const fs::path& local_dir, std::string_view key) {
  // Empty and absolute keys are rejected before any path work.
  if (key.empty() || key.front() == '/') return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(local_dir), ec);
  if (ec) return std::nullopt;
  // Appending the key to the resolved root and resolving again applies ".." and symbolic links. A
  // key such as "../x", or one that passes through a link pointing out of the root, therefore
  // lands outside and is rejected.
  const fs::path resolved = fs::weakly_canonical(root / fs::path(std::string(key)), ec);
  if (ec || !is_within(root, resolved)) return std::nullopt;
  const bool folder_marker = key.back() == '/';
  // A file key such as "." resolves to the root itself and is rejected, while a folder marker may
  // name the root.
  if (!folder_marker && (resolved.lexically_relative(root) == "." ||
                         resolved.lexically_relative(root).empty()))
    return std::nullopt;
  return resolved;
}

}  // namespace vela::storage
