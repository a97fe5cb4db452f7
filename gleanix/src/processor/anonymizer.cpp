#include "processor/anonymizer.hpp"

#include <memory>

namespace gleanix::processor {

namespace {

// JIT stacks: start small, grow on demand up to 8 MiB. One per thread, made on first use.
constexpr int kJitStackStart = 32 * 1024;
constexpr int kJitStackMax = 8 * 1024 * 1024;

// The interpreter (used when a pattern has no JIT code) recurses on the thread's own stack.
// Keep its depth within this many bytes so a pathological pattern ends in a recursion-limit
// error instead of a stack overflow. Worker threads have 8 MiB stacks.
constexpr long kInterpreterStackBudget = 2L * 1024 * 1024;

struct JitStackFree {
  void operator()(pcre_jit_stack* s) const { pcre_jit_stack_free(s); }
};

pcre_jit_stack* threadJitStack(void*) {
  thread_local std::unique_ptr<pcre_jit_stack, JitStackFree> stack{pcre_jit_stack_alloc(kJitStackStart, kJitStackMax)};
  return stack.get();  // null falls back to PCRE's small built-in stack
}

unsigned long interpreterRecursionLimit() {
  static const unsigned long limit = [] {
    // With these arguments pcre_exec reports the size of one recursion frame as a negative number.
    int frame = -pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    if (frame <= 0) frame = 1024;
    return static_cast<unsigned long>(kInterpreterStackBudget / frame);
  }();
  return limit;
}

int ovectorSizeFor(const pcre* code) {
  int captures = 0;
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_CAPTURECOUNT, &captures) != 0) captures = 0;
  return (captures + 1) * 3;
}

}  // namespace

void prepareJitStack(pcre_extra* extra) {
  if (!extra || !(extra->flags & PCRE_EXTRA_EXECUTABLE_JIT)) return;
  pcre_assign_jit_stack(extra, threadJitStack, nullptr);
}

std::string matcherErrorText(int rc) {
  switch (rc) {
    case PCRE_ERROR_MATCHLIMIT: return "regular expression match limit reached";
    case PCRE_ERROR_RECURSIONLIMIT: return "regular expression recursion limit reached";
    case PCRE_ERROR_JIT_STACKLIMIT: return "regular expression JIT stack limit reached";
    case PCRE_ERROR_NOMEMORY: return "regular expression matcher ran out of memory";
    default: return "regular expression matcher failed with code " + std::to_string(rc);
  }
}

bool replaceAll(const RuleMatcher& rule, std::string_view subject, std::string& out, std::vector<int>& ovector,
                bool& matched, std::string& error) {
  // Copy the study data so the interpreter's recursion limit can be set per call without
  // touching the shared record; the JIT code it points to is only read.
  pcre_extra extra{};
  if (rule.extra) extra = *rule.extra;
  extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit_recursion = interpreterRecursionLimit();

  int needed = ovectorSizeFor(rule.code);
  if (static_cast<int>(ovector.size()) < needed) ovector.resize(needed);

  matched = false;
  size_t pos = 0;  // start of the remainder still to search
  for (;;) {
    std::string_view rest = subject.substr(pos);
    const char* data = rest.data() ? rest.data() : "";
    int rc = pcre_exec(rule.code, &extra, data, static_cast<int>(rest.size()), 0, 0, ovector.data(),
                       static_cast<int>(ovector.size()));
    if (rc == PCRE_ERROR_NOMATCH) break;
    if (rc < 0) {
      error = matcherErrorText(rc);
      return false;
    }
    if (!matched) {
      matched = true;
      out.reserve(out.size() + subject.size());
    }
    size_t begin = static_cast<size_t>(ovector[0]);
    size_t end = static_cast<size_t>(ovector[1]);
    out.append(rest.substr(0, begin));
    out.append(rule.replacement);
    if (end > begin) {
      pos += end;
      continue;
    }
    // Empty match: step over one byte so the search moves on, and stop at the end.
    if (begin >= rest.size()) {
      pos = subject.size();
      return true;
    }
    out.push_back(rest[begin]);
    pos += begin + 1;
  }
  if (matched) out.append(subject.substr(pos));
  return true;
}

Redactor::Redactor(std::vector<RuleMatcher> rules) : rules_(std::move(rules)) {}

std::string_view Redactor::apply(std::string_view chunk, std::string& error) {
  thread_local std::string buffers[2];
  std::string_view current = chunk;
  int next = 0;
  for (const auto& rule : rules_) {
    std::string& out = buffers[next];
    out.clear();
    bool matched = false;
    if (!replaceAll(rule, current, out, ovector_, matched, error)) return {};
    if (!matched) continue;  // nothing replaced: keep reading the current text
    current = out;
    next ^= 1;
  }
  return current;
}

}  // namespace gleanix::processor
