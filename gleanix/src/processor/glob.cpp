/*
 * Wildcard matching in two layers: compile turns a pattern into tokens (bytes, "?", "*" and
 * bracket sets of code-point ranges), and MatchPattern walks them over one path element, retrying
 * from the last star on a mismatch. Glob splits its pattern at the last "/", expands a wildcard
 * folder part recursively, and matches the last element against each folder's sorted entries.
 */
#include "processor/glob.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "models/paths.hpp"

namespace gleanix::processor {

using models::Error;
using models::Result;

namespace {

struct Range {
  uint32_t lo, hi;
};

// Literal compares one byte; Any and Class consume one UTF-8 character; Star is never matched by
// matchOne but resolved by MatchPattern's backtracking.
struct Token {
  enum Kind { Literal, Any, Star, Class } kind = Literal;
  char literal = 0;
  bool negated = false;
  std::vector<Range> ranges;
};

// Decodes one UTF-8 character; an invalid byte reads as U+FFFD of length 1.
uint32_t decodeRune(std::string_view s, size_t i, size_t& length) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  length = 1;
  if (lead < 0x80) return lead;
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  // The lead byte fixes the length and payload bits; min rejects overlong forms, which is also why
  // leads 0xC0 and 0xC1 are excluded.
  if (lead >= 0xC2 && lead <= 0xDF) n = 2, cp = lead & 0x1F, min = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3, cp = lead & 0x0F, min = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4, cp = lead & 0x07, min = 0x10000;
  else return 0xFFFD;
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Values past U+10FFFF and surrogates are invalid; length stays 1 so the caller advances one
  // byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  length = n;
  return cp;
}

// One end of a range inside brackets: a character, possibly escaped. A range end may not be
// "-" or "]", and the bracket expression must go on after it.
bool readClassChar(std::string_view p, size_t& i, uint32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    if (++i >= p.size()) return false;
  }
  size_t length = 0;
  out = decodeRune(p, i, length);
  if (out == 0xFFFD && length == 1 && static_cast<unsigned char>(p[i]) >= 0x80) return false;
  i += length;
  return i < p.size();
}

bool compile(std::string_view p, std::vector<Token>& tokens) {
  for (size_t i = 0; i < p.size();) {
    Token t;
    t.kind = Token::Literal;
    switch (p[i]) {
      case '*':
        t.kind = Token::Star;
        ++i;
        break;
      case '?':
        t.kind = Token::Any;
        ++i;
        break;
      case '\\':
        if (i + 1 >= p.size()) return false;
        t.literal = p[i + 1];
        i += 2;
        break;
      case '[': {
        t.kind = Token::Class;
        ++i;
        if (i < p.size() && p[i] == '^') t.negated = true, ++i;
        for (;;) {
          // A "]" closes the set only after one range, so "[]" never closes by itself and the
          // pattern fails on reaching its end.
          if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          Range r{};
          if (!readClassChar(p, i, r.lo)) return false;
          r.hi = r.lo;
          // readClassChar succeeds only with bytes left, so p[i] is in range here; "a-z" becomes
          // one range.
          if (p[i] == '-') {
            ++i;
            if (!readClassChar(p, i, r.hi)) return false;
          }
          t.ranges.push_back(r);
        }
        break;
      }
      default:
        t.literal = p[i++];
    }
    tokens.push_back(std::move(t));
  }
  return true;
}

// Matches one non-star token at name[s]; sets the number of bytes it consumed.
bool matchOne(const Token& t, std::string_view name, size_t s, size_t& length) {
  if (s >= name.size()) return false;
  switch (t.kind) {
    case Token::Literal:
      length = 1;
      return name[s] == t.literal;
    case Token::Any:
      decodeRune(name, s, length);
      return name[s] != '/';
    case Token::Class: {
      const uint32_t r = decodeRune(name, s, length);
      const bool inSet =
          std::any_of(t.ranges.begin(), t.ranges.end(), [&](const Range& x) { return x.lo <= r && r <= x.hi; });
      return inSet != t.negated;
    }
    case Token::Star:
      break;
  }
  return false;
}

bool hasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

bool pathExists(const std::string& path, bool follow) {
  struct stat st {};
  return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

// Matches of `pattern` (one element) among the entries of `dir`, appended to `out`.
models::MaybeError globIn(const std::string& dir, const std::string& pattern, std::vector<std::string>& out) {
  struct stat st {};
  // stat follows links, so a link to a folder is searched; missing folders and non-folders add
  // nothing.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(handle);
  // Sorting gives byte order within each folder, whatever order readdir returns.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto matched = MatchPattern(pattern, name);
    if (!matched) return matched.error();
    if (matched.value()) out.push_back(models::JoinPath(dir, name));
  }
  return std::nullopt;
}

}  // namespace

Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  std::vector<Token> tokens;
  if (!compile(pattern, tokens)) return Error{kBadPatternError};
  size_t p = 0, s = 0;
  size_t starToken = SIZE_MAX, starName = 0;
  // Example "a*c" against "abxc": "a" matches, the star records position 1, "c" fails on "b" and
  // "x" as the star swallows them, then matches at 3, leaving no tokens unused.
  while (s < name.size()) {
    size_t length = 0;
    if (p < tokens.size() && tokens[p].kind == Token::Star) {
      starToken = p++;
      starName = s;
    } else if (p < tokens.size() && matchOne(tokens[p], name, s, length)) {
      ++p;
      s += length;
    } else if (starToken != SIZE_MAX && name[starName] != '/') {
      // Let the last star swallow one more byte and try again after it.
      p = starToken + 1;
      // A star never swallows a "/": when the next byte is a slash the match fails instead.
      s = ++starName;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == Token::Star) ++p;
  return p == tokens.size();
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  // Matching against the empty name only compiles the pattern, so a malformed pattern fails even
  // when nothing exists to list.
  if (auto valid = MatchPattern(pattern, ""); !valid) return valid.error();
  std::vector<std::string> matches;
  if (!hasMeta(pattern)) {
    // Without wildcards the pattern is the path itself; lstat lets a dangling symbolic link count
    // as existing.
    if (pathExists(pattern, false)) matches.push_back(pattern);
    return matches;
  }
  const size_t slash = pattern.rfind('/');
  const std::string element = pattern.substr(slash == std::string::npos ? 0 : slash + 1);
  // The folder part without its trailing separator ("." when there is none).
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : pattern.substr(0, slash);

  if (!hasMeta(dir)) {
    if (auto err = globIn(dir, element, matches)) return *err;
    return matches;
  }
  if (dir == pattern) return Error{kBadPatternError};
  auto folders = Glob(dir);
  if (!folders) return folders;
  for (const auto& folder : folders.value()) {
    if (auto err = globIn(folder, element, matches)) return *err;
  }
  return matches;
}

}  // namespace gleanix::processor
