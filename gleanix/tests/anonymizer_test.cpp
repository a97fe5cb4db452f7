// Redaction of one chunk: literal replacements, rule order, remainder semantics, empty matches
// and matcher failures, with and without JIT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/regex.hpp"
#include "processor/anonymizer.hpp"

using gleanix::models::CompiledRegex;
using gleanix::processor::Redactor;
using gleanix::processor::RuleMatcher;

namespace {

// One redaction rule: a pattern and the text put in place of each match.
struct Rule {
  std::string pattern;
  std::string replacement;
};

// The matchers are built from each pattern's code() and extra(), so `keep` holds the owning
// pointers for as long as the matchers are used.
struct Compiled {
  std::vector<std::shared_ptr<const CompiledRegex>> keep;
  std::vector<RuleMatcher> matchers;
};

// Compiles the rules in order, with or without JIT; a pattern that fails to compile is recorded as
// a test failure and skipped, so `matchers` can hold fewer entries than `rules`.
Compiled compile(const std::vector<Rule>& rules, bool jit) {
  Compiled c;
  for (const auto& r : rules) {
    auto re = CompiledRegex::Compile(r.pattern, jit);
    EXPECT_TRUE(re.ok()) << r.pattern;
    if (!re.ok()) continue;
    c.keep.push_back(re.value());
    gleanix::processor::prepareJitStack(re.value()->extra());
    c.matchers.push_back({re.value()->code(), re.value()->extra(), r.replacement});
  }
  return c;
}

struct Case {
  const char* name;
  std::vector<Rule> rules;
  std::string input;
  std::string expected;
};

// The parameter is the JIT flag handed to CompiledRegex::Compile, so every test here runs once per
// matcher kind.
class RedactChunk : public ::testing::TestWithParam<bool> {};

TEST_P(RedactChunk, ReplacesAsSpecified) {
  const std::vector<Case> cases = {
      {"digits", {{"\\d{3,}", "[N]"}}, "id 12 and 12345, 678", "id 12 and [N], [N]"},
      {"replacement is literal", {{"(a)", "$1\\n&"}}, "xay", "x$1\\n&y"},
      {"no match leaves text", {{"zzz", "Q"}}, "abc\n", "abc\n"},
      {"start anchor is not a line anchor", {{"^x", "Y"}}, "a\nx", "a\nx"},
      {"start anchor after a match sees the remainder", {{"^x", "Y"}}, "x\nx", "Y\nx"},
      {"start anchor repeats on adjacent remainders", {{"^x", "Y"}}, "xxa", "YYa"},
      {"look-behind sees no text before the remainder", {{"(?<=a)b", "_"}}, "abb", "a_b"},
      {"end anchor at the end of the chunk", {{"x$", "Y"}}, "x\nx", "x\nY"},
      {"dot does not match a newline", {{"a.b", "_"}}, "a\nb axb", "a\nb _"},
      {"case-sensitive", {{"abc", "_"}}, "ABC abc", "ABC _"},
      {"second rule sees the first one's output", {{"secret", "token"}, {"tok(en)", "[T]"}}, "a secret", "a [T]"},
      {"rules run in order", {{"b", "c"}, {"a", "b"}}, "ab", "bc"},
      {"empty match advances one byte", {{"x*", "-"}}, "abc", "-a-b-c-"},
      {"empty match after a real match ends", {{"x*", "-"}}, "axx", "-a--"},
      {"replacement may be empty", {{"[0-9]", ""}}, "a1b22c", "abc"},
      {"binary bytes pass through", {{"k", "K"}}, std::string("\0k\xff", 3), std::string("\0K\xff", 3)},
      {"email and address", {{"[\\w.+-]+@[\\w-]+\\.[\\w.]+", "<email>"}, {"\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b", "<ip>"}},
       "from bob.smith@example.com at 10.1.2.3\n", "from <email> at <ip>\n"},
  };
  // Each case compiles its own rules and gets a fresh Redactor; `compiled` lives until the end of
  // the iteration, past every use of the redactor.
  for (const auto& c : cases) {
    Compiled compiled = compile(c.rules, GetParam());
    Redactor redactor(compiled.matchers);
    std::string error;
    // The result is copied into `out` before the second apply, which reuses the redactor's
    // buffers.
    std::string out(redactor.apply(c.input, error));
    // An empty error string means the chunk was redacted without a matcher failure.
    EXPECT_EQ(error, "") << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
    // The same redactor gives the same answer again (its buffers are reused between chunks).
    EXPECT_EQ(std::string(redactor.apply(c.input, error)), c.expected) << c.name;
  }
}

TEST_P(RedactChunk, MatcherFailureIsAnErrorNotACrash) {
  struct Failing {
    const char* name;
    std::string pattern;
    std::string input;
    std::string errorPart;
  };
  // Both inputs are sized to exhaust a limit: 40 a's followed by a b make (a+)+$ backtrack over
  // every way of splitting the run, and three million a's nest one group per character.
  const std::vector<Failing> cases = {
      // Exponential backtracking runs into the match limit.
      {"match limit", "(a+)+$", std::string(40, 'a') + "b", "limit"},
      // Deep nesting per character: the interpreter's recursion limit or the JIT stack limit.
      {"stack depth", "(?:(a)|b)*c", std::string(3'000'000, 'a'), "limit"},
  };
  // Each pattern gets the replacement X; apply's result is discarded and only the error text must
  // name a limit.
  for (const auto& c : cases) {
    Compiled compiled = compile({{c.pattern, "X"}}, GetParam());
    Redactor redactor(compiled.matchers);
    std::string error;
    redactor.apply(c.input, error);
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
  }
}

// Names the two instantiations jit and interpreter after the parameter.
INSTANTIATE_TEST_SUITE_P(JitAndInterpreter, RedactChunk, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "jit" : "interpreter"; });

}  // namespace
