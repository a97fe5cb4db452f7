/*
 * Applies one redaction rule: a regular expression compiled with PCRE and a replacement template
 * parsed once into literal text and group numbers. The constructor rewrites a few pattern
 * spellings, compiles with UTF-8 and Unicode classes, JIT-studies when it can and only then parses
 * the template, because group names are looked up in the compiled pattern. substitute runs
 * pcre_exec repeatedly, writing offsets into Impl's mutable ovector and set_groups, which expand
 * reads right away to build each replacement. Each call overwrites that shared match state.
 */
#include "gleanix/redaction_rule.hpp"

#include <pcre.h>

#include <stdexcept>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include "utils/utf8.hpp"

namespace vela::gleanix {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Any byte from 0x80 to 0xDF gives 2, so a lead byte must be passed, not a continuation byte.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Pattern spellings the engine writes differently: \uXXXX and \UXXXXXXXX become \x{...}, and
// \Z (end of text only) becomes \z.
std::string translate_pattern(const std::string& p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    // A backslash that is the last character is copied as it is.
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out += p[i];
      continue;
    }
    char c = p[i + 1];
    size_t digits = c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (digits && i + 2 + digits <= p.size() &&
        p.find_first_not_of("0123456789abcdefABCDEF", i + 2) >= i + 2 + digits) {
      out += "\\x{" + p.substr(i + 2, digits) + "}";
      // Together with the loop's ++i this skips the letter and all its digits.
      i += 1 + digits;
    } else if (c == 'Z') {
      out += "\\z";
      ++i;
    } else {
      // Copying every other escape as a pair keeps "\\Z" (an escaped backslash, then Z) from being
      // read as \Z.
      out += p[i];
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

struct RedactionRule::Impl {
  // A template piece: literal text, or the number of a group to insert.
  using Piece = std::variant<std::string, int>;

  pcre* re = nullptr;
  pcre_extra* extra = nullptr;
  pcre_jit_stack* jit_stack = nullptr;
  int groups = 0;
  std::vector<Piece> pieces;
  // Three ints per group, group 0 included, as pcre_exec requires; the last third is its
  // workspace.
  mutable std::vector<int> ovector;
  mutable int set_groups = 0;  // groups beyond this one took no part in the match

  ~Impl() {
    if (extra) pcre_free_study(extra);
    if (jit_stack) pcre_jit_stack_free(jit_stack);
    if (re) pcre_free(re);
  }

  void add_literal(std::string_view s) {
    // Adjacent literals merge into one piece, so expand appends one string per run of text.
    if (pieces.empty() || !std::holds_alternative<std::string>(pieces.back())) pieces.emplace_back(std::string());
    std::get<std::string>(pieces.back()).append(s);
  }

  void add_group(int index, const std::string& tmpl) {
    // Group 0, the whole match, is allowed; numbers above the pattern's capture count are rejected
    // at construction, not at match time.
    if (index > groups) throw std::runtime_error(fmt::format("invalid group reference {} in replacement '{}'", index, tmpl));
    pieces.emplace_back(index);
  }

  void parse_template(const std::string& t) {
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] != '\\') {
        size_t next = t.find('\\', i);
        if (next == std::string::npos) next = t.size();
        add_literal(std::string_view(t).substr(i, next - i));
        i = next;
        continue;
      }
      if (i + 1 >= t.size()) throw std::runtime_error(fmt::format("bad escape (end of replacement) in '{}'", t));
      char c = t[i + 1];
      i += 2;
      if (c == 'g') {
        if (i >= t.size() || t[i] != '<') throw std::runtime_error(fmt::format("missing < in replacement '{}'", t));
        size_t close = t.find('>', i + 1);
        if (close == std::string::npos) throw std::runtime_error(fmt::format("missing >, unterminated name in replacement '{}'", t));
        std::string name = t.substr(i + 1, close - i - 1);
        i = close + 1;
        if (name.empty()) throw std::runtime_error(fmt::format("missing group name in replacement '{}'", t));
        int index;
        if (name.find_first_not_of("0123456789") == std::string::npos) {
          // More than nine digits are rejected before stoi, which could otherwise overflow.
          if (name.size() > 9) throw std::runtime_error(fmt::format("invalid group reference {} in replacement '{}'", name, t));
          index = std::stoi(name);
        } else {
          index = pcre_get_stringnumber(re, name.c_str());
          if (index < 0) throw std::runtime_error(fmt::format("unknown group name '{}' in replacement '{}'", name, t));
        }
        add_group(index, t);
      } else if (c == '0') {
        int value = 0;
        // "\0" takes up to two more octal digits: "\012" gives 10, a line feed; a bare "\0" gives
        // NUL.
        for (int k = 0; k < 2 && i < t.size() && is_octal(t[i]); ++k) value = value * 8 + (t[i++] - '0');
        std::string ch;
        utils::append_utf8(ch, static_cast<char32_t>(value));
        add_literal(ch);
      } else if (is_digit(c)) {
        if (i < t.size() && is_digit(t[i])) {
          char c2 = t[i];
          // Three octal digits form a character: "\101" gives 65, "A", and "\477" (319) is
          // rejected. Otherwise two digits name a group: "\12" is group 12, "\18" group 18.
          if (is_octal(c) && is_octal(c2) && i + 1 < t.size() && is_octal(t[i + 1])) {
            int value = (c - '0') * 64 + (c2 - '0') * 8 + (t[i + 1] - '0');
            if (value > 0377) throw std::runtime_error(fmt::format("octal escape value outside of range 0-0o377 in replacement '{}'", t));
            i += 2;
            std::string ch;
            utils::append_utf8(ch, static_cast<char32_t>(value));
            add_literal(ch);
            continue;
          }
          ++i;
          add_group((c - '0') * 10 + (c2 - '0'), t);
        } else {
          add_group(c - '0', t);
        }
      } else {
        switch (c) {
          case 'a': add_literal("\a"); break;
          case 'b': add_literal("\b"); break;
          case 'f': add_literal("\f"); break;
          case 'n': add_literal("\n"); break;
          case 'r': add_literal("\r"); break;
          case 't': add_literal("\t"); break;
          case 'v': add_literal("\v"); break;
          case '\\': add_literal("\\"); break;
          default: {
            if (is_ascii_letter(c)) throw std::runtime_error(fmt::format("bad escape \\{} in replacement '{}'", c, t));
            // Any other escaped character stays as written, backslash included.
            size_t len = utf8_length(static_cast<unsigned char>(c));
            add_literal("\\");
            // Takes the whole UTF-8 sequence that starts at the escaped byte (at i - 1), so a
            // multibyte character is never split.
            add_literal(std::string_view(t).substr(i - 1, len));
            i += len - 1;
          }
        }
      }
    }
  }

  // A group at or beyond set_groups, or with offset -1 because it took no part, adds nothing.
  void expand(std::string_view text, std::string& out) const {
    for (const auto& piece : pieces) {
      if (const auto* literal = std::get_if<std::string>(&piece)) {
        out += *literal;
      } else {
        int g = std::get<int>(piece);
        if (g >= set_groups) continue;
        int s = ovector[2 * g], e = ovector[2 * g + 1];
        if (s >= 0 && e >= s) out.append(text.substr(static_cast<size_t>(s), static_cast<size_t>(e - s)));
      }
    }
  }
};

RedactionRule::RedactionRule(const std::string& pattern, const std::string& replacement) : impl_(std::make_unique<Impl>()) {
  const char* error = nullptr;
  int offset = 0;
  std::string translated = translate_pattern(pattern);
  // PCRE_UCP makes \w, \d, \s and POSIX classes use Unicode properties.
  impl_->re = pcre_compile(translated.c_str(), PCRE_UTF8 | PCRE_UCP, &error, &offset, nullptr);
  if (!impl_->re)
    throw std::runtime_error(fmt::format("invalid pattern '{}': {} at offset {}", pattern, error ? error : "?", offset));
  // A null result with no error means there was nothing to study; matching then uses the
  // interpreter with a null extra.
  impl_->extra = pcre_study(impl_->re, PCRE_STUDY_JIT_COMPILE, &error);
  if (impl_->extra) {
    // Stack starts at 32 KiB and may grow to 1 MiB; when allocation fails none is assigned and
    // PCRE's default JIT stack applies.
    impl_->jit_stack = pcre_jit_stack_alloc(32 * 1024, 1024 * 1024);
    if (impl_->jit_stack) pcre_assign_jit_stack(impl_->extra, nullptr, impl_->jit_stack);
  }
  pcre_fullinfo(impl_->re, impl_->extra, PCRE_INFO_CAPTURECOUNT, &impl_->groups);
  impl_->ovector.resize(static_cast<size_t>(impl_->groups + 1) * 3);
  impl_->parse_template(replacement);
}

RedactionRule::~RedactionRule() = default;
RedactionRule::RedactionRule(RedactionRule&&) noexcept = default;
RedactionRule& RedactionRule::operator=(RedactionRule&&) noexcept = default;

bool RedactionRule::substitute(std::string_view text, std::string& out) const {
  const int length = static_cast<int>(text.size());
  int start = 0;
  int copied = 0;  // text before this offset is already in `out`
  int options = 0;
  bool matched = false;
  auto& ov = impl_->ovector;
  // The bound is inclusive so an empty match at the very end of the text is still found.
  while (start <= length) {
    // PCRE_NO_UTF8_CHECK relies on the caller's promise that `text` is valid UTF-8.
    int rc = pcre_exec(impl_->re, impl_->extra, text.data(), length, start, options | PCRE_NO_UTF8_CHECK, ov.data(),
                       static_cast<int>(ov.size()));
    if (rc == PCRE_ERROR_NOMATCH) {
      // With no options set this was an ordinary search, so no match remains.
      if (options == 0) break;
      // No non-empty match where the empty one was: move on by one character.
      if (start >= length) break;
      start += static_cast<int>(utf8_length(static_cast<unsigned char>(text[static_cast<size_t>(start)])));
      options = 0;
      continue;
    }
    if (rc < 0) throw std::runtime_error(fmt::format("the expression engine gave up on a line (error {})", rc));
    // rc is one more than the highest group that was set; 0 means the ovector was too small, and
    // then every group is treated as set.
    impl_->set_groups = rc == 0 ? impl_->groups + 1 : rc;
    // `out` is cleared only on the first match, so a false return leaves it as it was.
    if (!matched) {
      out.clear();
      matched = true;
    }
    out.append(text.substr(static_cast<size_t>(copied), static_cast<size_t>(ov[0] - copied)));
    impl_->expand(text, out);
    copied = ov[1];
    start = ov[1];
    // After an empty match the next try at the same offset must be anchored and non-empty. For
    // "x*" with replacement "-" on "ab": empty at 0, retry fails, step to 1, and so on, giving
    // "-a-b-".
    options = ov[0] == ov[1] ? (PCRE_NOTEMPTY_ATSTART | PCRE_ANCHORED) : 0;
  }
  if (matched) out.append(text.substr(static_cast<size_t>(copied)));
  return matched;
}

}  // namespace vela::gleanix
