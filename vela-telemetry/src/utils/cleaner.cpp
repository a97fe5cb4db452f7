/*
 * Expands a slash-separated wildcard pattern by walking its parts recursively from the given
 * directory, then deletes the matches; it can also empty or remove the directory. Folder listings
 * are sorted and ignore read errors, so an unreadable folder contributes nothing. Descending
 * passes only through real folders, as checked with symlink_status. clean_by_pattern checks each
 * match's folder against the canonical directory again just before removal. expand_wildcard drops
 * duplicate matches and keeps the first order.
 */
#include "utils/cleaner.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "utils/logging.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;

const Logger& log() {
  static const Logger logger("utils.cleaner");
  return logger;
}

// An empty base yields the bare name, so a walk from "" produces relative paths like "a/b".
std::string join(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

bool has_wildcard(const std::string& name) { return name.find_first_of("*?[") != std::string::npos; }

bool exists_no_follow(const std::string& path) {
  std::error_code ec;
  // An empty path stands for the current folder; symlink_status reports a dangling link as
  // present, so it can still be matched.
  return fs::symlink_status(path.empty() ? "." : path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_real_directory(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path.empty() ? "." : path, ec).type() == fs::file_type::directory;
}

std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors end the listing quietly: a folder that cannot be opened or read yields the names
  // gathered so far.
  for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every folder below `dir` (not following links), parents before children.
void folders_below(const std::string& dir, std::vector<std::string>& out) {
  for (const auto& name : sorted_names(dir)) {
    // Names starting with "." are left out, so "**" never enters or returns hidden folders.
    if (name[0] == '.') continue;
    std::string path = join(dir, name);
    if (!is_real_directory(path)) continue;
    out.push_back(path);
    folders_below(path, out);
  }
}

void everything_below(const std::string& dir, std::vector<std::string>& out) {
  for (const auto& name : sorted_names(dir)) {
    if (name[0] == '.') continue;
    std::string path = join(dir, name);
    out.push_back(path);
    if (is_real_directory(path)) everything_below(path, out);
  }
}

// Matches of parts[i..] below `base`. Only the last part may name a link: a link in the middle
// of the path would lead the match (and the deletion) anywhere on the machine.
void expand(const std::string& base, const std::vector<std::string>& parts, std::size_t i,
            std::vector<std::string>& out) {
  if (i == parts.size()) {
    if (exists_no_follow(base)) out.push_back(base);
    return;
  }
  const std::string& part = parts[i];
  const bool last = i + 1 == parts.size();
  if (part == "**") {
    // A final "**" returns every non-hidden path below base, including files and links, but not
    // base itself.
    if (i + 1 == parts.size()) {
      everything_below(base, out);
      return;
    }
    expand(base, parts, i + 1, out);
    std::vector<std::string> folders;
    folders_below(base, folders);
    for (const auto& folder : folders) expand(folder, parts, i + 1, out);
    return;
  }
  if (!has_wildcard(part)) {
    const std::string path = join(base, part);
    // A middle part is followed only into a real folder, never through a link. The last part may
    // name anything; whether it exists is decided once i reaches the end.
    if (last || is_real_directory(path)) expand(path, parts, i + 1, out);
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(base.empty() ? "." : base, ec)) return;
  for (const auto& name : sorted_names(base)) {
    // fnmatch with no flags lets "*" match a leading dot, so hidden names are skipped unless the
    // pattern part starts with ".": "*" skips ".env", while ".*" matches it.
    if (name[0] == '.' && part[0] != '.') continue;
    if (::fnmatch(part.c_str(), name.c_str(), 0) != 0) continue;
    const std::string path = join(base, name);
    if (last || is_real_directory(path)) expand(path, parts, i + 1, out);
  }
}

std::vector<std::string> split_parts(const std::string& pattern) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    std::string part = pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// True when `path` lies in `root` once every link is resolved (both exist).
bool resolves_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  // Compares path elements, not characters: root "/var/log" against "/var/logs/x" differs at
  // "logs", so the path is outside.
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end();
}

void clean_by_pattern(const std::string& directory, const std::string& pattern) {
  log().debug("Check files with the following pattern: " + join(directory, pattern));
  std::error_code ec;
  // The canonical root gives resolves_inside a prefix free of links; a directory that cannot be
  // resolved throws before anything is listed.
  const fs::path root = fs::canonical(directory, ec);
  if (ec) throw std::runtime_error("Cannot resolve the directory '" + directory + "': " + ec.message());
  for (const auto& match : expand_wildcard(directory, pattern)) {
    // is_regular_file follows links, so a link to a file counts; fs::remove then deletes the link,
    // not its target.
    if (!fs::is_regular_file(match, ec)) continue;
    // Checked again just before the removal: the tree may have changed since it was listed.
    if (!resolves_inside(root, match.parent_path())) {
      log().error("Not deleting file outside the directory: " + match.string());
      continue;
    }
    log().debug("Delete file: " + match.string());
    // A failed removal is only logged, and the loop goes on with the next match.
    if (!fs::remove(match, ec) || ec) log().error("Error while deleting file : " + match.string());
  }
}

// Deletes the files, then the folders with all their content; the directory itself stays.
void empty_directory(const std::string& directory) {
  std::vector<std::string> files, folders;
  // Hidden entries are included here, unlike in the pattern walk.
  for (const auto& name : sorted_names(directory)) {
    std::string path = join(directory, name);
    (is_real_directory(path) ? folders : files).push_back(path);
  }
  for (const auto& file : files) {
    log().debug("Unlink file: " + file);
    // The throwing forms of remove and remove_all are used, so the first failure stops the
    // emptying and propagates to the caller.
    fs::remove(file);
  }
  for (const auto& folder : folders) {
    log().debug("Delete folder: " + folder);
    fs::remove_all(folder);
  }
}

}  // namespace

std::vector<fs::path> expand_wildcard(const std::string& directory, const std::string& pattern) {
  const std::vector<std::string> parts = split_parts(pattern);
  // Checked on the split parts, so a name like "a..b" passes while "a/../b" is refused.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end())
    throw std::runtime_error("The pattern must not contain '..': " + pattern);
  std::vector<std::string> found;
  expand(directory, parts, 0, found);
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (auto& f : found)
    if (seen.insert(f).second) out.emplace_back(f);
  return out;
}

void clean_directory(const std::string& directory, const std::optional<std::string>& pattern) {
  if (pattern) {
    clean_by_pattern(directory, *pattern);
  } else if (!directory.empty() && directory.back() == '/') {
    empty_directory(directory);
  } else {
    fs::remove_all(directory);
  }
}

}  // namespace vela::utils
