/*
 * Compiles a pattern once into a shared read-only object. Compile compiles the text, records its
 * capture count, then studies it, with JIT only when asked and available. A failed compile or
 * study returns an Error, and the destructor frees the study data and the code.
 */
#include "models/regex.hpp"

namespace gleanix::models {

namespace {
bool jitAvailable() {
  int available = 0;
  // Both parts must hold: the config call succeeds (returns 0), and the flag it reports is
  // non-zero.
  return pcre_config(PCRE_CONFIG_JIT, &available) == 0 && available != 0;
}
}  // namespace

Result<std::shared_ptr<const CompiledRegex>> CompiledRegex::Compile(const std::string& pattern, bool jit) {
  const char* message = nullptr;
  int offset = 0;
  pcre* code = pcre_compile(pattern.c_str(), 0, &message, &offset, nullptr);
  if (code == nullptr) {
    return Error{"cannot compile pattern \"" + pattern + "\" at offset " + std::to_string(offset) + ": " +
                 (message ? message : "unknown error")};
  }
  std::shared_ptr<CompiledRegex> regex(new CompiledRegex());
  regex->code_ = code;
  // If the query fails the count stays 0, so ovectorSize() is 3.
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_CAPTURECOUNT, &regex->captureCount_) != 0) regex->captureCount_ = 0;

  const bool useJit = jit && jitAvailable();
  message = nullptr;
  regex->extra_ = pcre_study(code, useJit ? PCRE_STUDY_JIT_COMPILE : 0, &message);
  // A null result with no message only means nothing was learnt. When a message is set, returning
  // drops `regex`, and its destructor frees `code`.
  if (message != nullptr) {
    return Error{"cannot study pattern \"" + pattern + "\": " + message};
  }
  if (regex->extra_ != nullptr && useJit) {
    int jitted = 0;
    // Records whether JIT code was really produced, not merely requested.
    regex->jit_ = pcre_fullinfo(code, regex->extra_, PCRE_INFO_JIT, &jitted) == 0 && jitted != 0;
  }
  return std::shared_ptr<const CompiledRegex>(std::move(regex));
}

CompiledRegex::~CompiledRegex() {
  if (extra_ != nullptr) pcre_free_study(extra_);
  if (code_ != nullptr) pcre_free(code_);
}

}  // namespace gleanix::models
