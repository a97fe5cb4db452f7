/*
 * Expands a shell-style wildcard pattern into the existing paths it names. Searcher splits the
 * pattern into a folder part and a last name. It expands a wildcard folder part first, keeping
 * folders only, and then matches the last name against each folder's listing with fnmatch. Names
 * starting with "." match only a pattern that also starts with "."; in recursive mode, a last name
 * of "**" stands for every non-hidden path below the folder. Results follow directory listing
 * order and are not sorted.
 */
#include "gleanix/path_search.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <set>
#include <utility>

namespace vela::gleanix {
namespace {

// "[" counts as a wildcard, so a name such as "log[1]" is treated as a pattern.
bool has_magic(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }
bool is_hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.empty() ? "." : p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Splits like a path's head and tail: the head loses its trailing slashes unless it is all slashes.
std::pair<std::string, std::string> split(const std::string& path) {
  // For example, "a/b//c" gives ("a/b", "c"), "/x" gives ("/", "x"), "dir/" gives ("dir", "") and
  // "x" gives ("", "x").
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  std::string head = path.substr(0, slash + 1);
  std::string tail = path.substr(slash + 1);
  size_t keep = head.find_last_not_of('/');
  if (keep != std::string::npos) head.erase(keep + 1);
  return {head, tail};
}

class Searcher {
 public:
  explicit Searcher(bool recursive) : recursive_(recursive) {}

  std::vector<std::string> glob(const std::string& pathname, bool dironly) {
    std::vector<std::string> out;
    auto [dirname, basename] = split(pathname);
    if (!has_magic(pathname)) {
      if (basename.empty() ? is_dir(dirname) : lexists(pathname)) out.push_back(pathname);
      return out;
    }
    std::vector<std::string> dirs;
    // The dirname != pathname test stops the recursion when splitting does not shorten the
    // pattern.
    if (!dirname.empty() && dirname != pathname && has_magic(dirname)) {
      dirs = glob(dirname, true);
    } else {
      dirs.push_back(dirname);
    }
    for (const auto& dir : dirs) {
      std::vector<std::string> names;
      if (!has_magic(basename)) {
        if (basename.empty() ? is_dir(dir) : lexists(join(dir, basename))) names.push_back(basename);
      } else if (recursive_ && basename == "**") {
        names.push_back("");
        std::set<std::pair<dev_t, ino_t>> chain;
        rlistdir(dir, dironly, names, "", chain);
      } else {
        for (auto& name : listdir(dir, dironly)) {
          if (!is_hidden(basename) && is_hidden(name)) continue;
          // FNM_NOESCAPE makes a backslash an ordinary character in the pattern.
          if (::fnmatch(basename.c_str(), name.c_str(), FNM_NOESCAPE) == 0) names.push_back(std::move(name));
        }
      }
      for (const auto& name : names) out.push_back(dir.empty() ? name : join(dir, name));
    }
    return out;
  }

 private:
  static std::vector<std::string> listdir(const std::string& dir, bool dironly) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    // A folder that cannot be opened contributes nothing, and no error is raised.
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (dironly) {
        bool dir_entry = e->d_type == DT_DIR;
        // d_type does not say whether a link or an untyped entry is a folder, so those entries are
        // checked with stat, which follows links.
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) dir_entry = is_dir(join(dir, name));
        if (!dir_entry) continue;
      }
      names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
  }

  // Every non-hidden path below `dir`, each name followed by what lies below it. Folders
  // already on the current chain (a link back up the tree) are not entered again.
  void rlistdir(const std::string& dir, bool dironly, std::vector<std::string>& out, const std::string& prefix,
                std::set<std::pair<dev_t, ino_t>>& chain) {
    struct stat st;
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    // The (device, inode) pair is erased on return, so only the current descent is guarded; a
    // folder reached by two separate routes is still listed under both.
    if (!chain.insert(key).second) return;
    for (const auto& name : listdir(dir, dironly)) {
      if (is_hidden(name)) continue;
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      out.push_back(rel);
      rlistdir(join(dir, name), dironly, out, rel, chain);
    }
    chain.erase(key);
  }

  bool recursive_;
};

}  // namespace

std::vector<std::string> search_paths(const std::string& pattern, bool recursive) {
  auto found = Searcher(recursive).glob(pattern, false);
  // A bare "**" also yields the current folder itself as an empty name: not a match.
  std::erase(found, std::string());
  return found;
}

}  // namespace vela::gleanix
