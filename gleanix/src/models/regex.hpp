#pragma once
// A compiled redaction pattern: compiled once when the configuration is loaded, then shared
// read-only by every file worker.
#include <pcre.h>

#include <memory>
#include <string>

#include "models/error.hpp"

namespace gleanix::models {

class CompiledRegex {
 public:
  // Compiles with no options and the default character tables, then studies the pattern,
  // with JIT compilation when the library offers it and `jit` is true (JIT changes no result).
  // The error names the pattern, the offset and the library's message.
  static Result<std::shared_ptr<const CompiledRegex>> Compile(const std::string& pattern,
                                                              bool jit = true);
  ~CompiledRegex();
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  // For pcre_exec. The study data may be null (nothing learnt, no JIT). It is shared between
  // threads: a matcher that needs a bigger JIT stack assigns a callback with
  // pcre_assign_jit_stack that hands each thread its own stack, never one shared stack.
  const pcre* code() const { return code_; }
  pcre_extra* extra() const { return extra_; }
  bool jitCompiled() const { return jit_; }
  // Number of ints a match vector needs: (capturing groups + 1) * 3.
  int ovectorSize() const { return (captureCount_ + 1) * 3; }

 private:
  CompiledRegex() = default;
  pcre* code_ = nullptr;
  pcre_extra* extra_ = nullptr;
  int captureCount_ = 0;
  bool jit_ = false;
};

}  // namespace gleanix::models
