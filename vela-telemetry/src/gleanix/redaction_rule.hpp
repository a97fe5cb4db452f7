#pragma once
// One built-in redaction rule: a regular expression with the usual Perl-like syntax (group
// names as (?P<name>...), Unicode-aware classes) and a replacement template in which \1 or
// \g<name> insert a group and backslash escapes stand for their characters.
#include <memory>
#include <string>
#include <string_view>

namespace vela::gleanix {

class RedactionRule {
 public:
  // Throws std::runtime_error naming the pattern when either part is rejected.
  RedactionRule(const std::string& pattern, const std::string& replacement);
  ~RedactionRule();
  RedactionRule(RedactionRule&&) noexcept;
  RedactionRule& operator=(RedactionRule&&) noexcept;

  // Replaces every match in `text` (valid UTF-8); empty matches next to a previous match are
  // replaced too. Returns false when nothing matched (out is then untouched). Throws
  // std::runtime_error when the engine gives up (match or stack limits).
  bool substitute(std::string_view text, std::string& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vela::gleanix
