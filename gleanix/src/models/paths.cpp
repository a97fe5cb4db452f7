/*
 * Pure string routines over "/"-separated paths; only AbsolutePath touches the system, through
 * getcwd. JoinPath, DirName, AbsolutePath and JoinInside all end in CleanPath, so their results
 * share its spelling rules.
 */
#include "models/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace gleanix::models {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over by ".."
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // ".." removes the last kept element back to its slash: "a/b/.." becomes "a".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element except the first.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  const std::string ab = JoinPath(a, b);
  return JoinPath(ab, c);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "a/b" gives "a", "b" gives "." and "/b" gives "/".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buffer(4096);
  // The buffer doubles for as long as getcwd reports ERANGE.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return Error{SystemErrorText("getwd", ".", errno)};
    buffer.resize(buffer.size() * 2);
  }
  return JoinPath(buffer.data(), path);
}

std::string JoinInside(std::string_view base, std::string_view rel) {
  // The leading "/" roots `rel`, so CleanPath drops any ".." that would climb: "../../etc" becomes
  // "/etc", joined as base/etc.
  return JoinPath(base, CleanPath("/" + std::string(rel)));
}

}  // namespace gleanix::models
