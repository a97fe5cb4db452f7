#pragma once
// Chunk redaction: every rule replaces each of its matches with literal bytes, rule after rule.
#include <pcre.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gleanix::processor {

// What the redaction loop needs of one compiled rule. The compiled code is shared read-only
// by every worker; nothing here owns it.
struct RuleMatcher {
  const pcre* code = nullptr;
  const pcre_extra* extra = nullptr;  // study data (JIT code when available), may be null
  std::string replacement;
};

// Lets JIT code of `extra` run on a per-thread stack that grows to several MiB, so patterns with
// deep backtracking do not fail on the small default stack. The setting lives in the shared
// compiled pattern: call it before any worker starts matching with it.
void prepareJitStack(pcre_extra* extra);

// Applies rules in order to chunks of text. Each rule sees the previous rule's output.
// Its two output buffers belong to the thread and outlive the redactor, so a worker that redacts
// many files allocates (and the kernel clears) those pages once, not once per file.
class Redactor {
 public:
  explicit Redactor(std::vector<RuleMatcher> rules);

  // Redacts one chunk. Returns the redacted text (valid until the next call), or the matcher's
  // error text (match limit, recursion limit, JIT stack limit) in `error`.
  std::string_view apply(std::string_view chunk, std::string& error);

 private:
  std::vector<RuleMatcher> rules_;
  std::vector<int> ovector_;
};

// Replaces every match of one rule in `subject`. After each match the search restarts on the
// remainder as a new subject; an empty match inserts the replacement and steps over one byte.
// When something matched, sets `matched` and appends the whole result to `out`; otherwise `out`
// is left alone and the result is `subject` itself. Returns false with `error` set when the
// matcher fails.
bool replaceAll(const RuleMatcher& rule, std::string_view subject, std::string& out, std::vector<int>& ovector,
                bool& matched, std::string& error);

// Text for a negative pcre_exec result other than "no match".
std::string matcherErrorText(int rc);

}  // namespace gleanix::processor
