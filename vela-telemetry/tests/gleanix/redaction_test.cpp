#include <sys/stat.h>

#include <gtest/gtest.h>

#include "gleanix/file_anonymizer.hpp"
#include "gleanix/redaction_rule.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

using vela::gleanix::FileAnonymizer;
using vela::gleanix::RedactionRule;
using vela::gleanix::Value;

namespace {
std::string sub(const std::string& pattern, const std::string& replacement, const std::string& text) {
  RedactionRule rule(pattern, replacement);
  std::string out;
  return rule.substitute(text, out) ? out : text;
}
}  // namespace

TEST(RedactionRule, PatternsAndTemplates) {
  struct Case {
    const char* pattern;
    const char* replacement;
    const char* text;
    std::string expected;
  } cases[] = {
      {"password=\\S+", "password=***", "a password=s3cret b", "a password=*** b"},
      {"(\\w+)@(\\w+)\\.com", "\\2 at \\1", "mail bob@corp.com now", "mail corp at bob now"},
      {"(?P<user>\\w+)@example", "\\g<user>@hidden", "to ann@example", "to ann@hidden"},
      {"(a)(b)?", "[\\1\\2]", "ac", "[a]c"},                      // a group that took no part is empty
      {"x", "\\g<0>\\g<0>", "axb", "axxb"},
      {"x", "\\n\\t\\\\", "x", "\n\t\\"},
      {"x", "\\101", "x", "A"},                                   // three octal digits
      {"x", "\\0", "x", std::string("\0", 1)},
      {"x", "a\\-b", "x", "a\\-b"},                               // other escapes stay as written
      {"x*", "-", "abxd", "-a-b--d-"},                            // empty matches beside others
      {"(?i)secret", "#", "SeCrEt x", "# x"},
      {"Secret", "#", "secret", "secret"},                        // case-sensitive by default
      {"\\w+", "W", "héllo wörld", "W W"},                        // Unicode-aware classes
      {"\\u00e9", "e", "café", "cafe"},
      {"^abc$", "X", "abc", "X"},
      {"end\\Z", "X", "the end", "the X"},
  };
  for (const auto& c : cases) EXPECT_EQ(sub(c.pattern, c.replacement, c.text), c.expected) << c.pattern << " / " << c.replacement;
}

TEST(RedactionRule, RejectedRulesAreErrorsNotCrashes) {
  struct Case {
    const char* pattern;
    const char* replacement;
  } cases[] = {
      {"(unclosed", "x"}, {"a", "\\2"}, {"(a)", "\\g<name>"}, {"(?P<n>a)", "\\g<n"}, {"a", "\\q"}, {"a", "trailing\\"},
      {"a", "\\777"},     {"[z-a]", "x"},
  };
  for (const auto& c : cases) EXPECT_THROW(RedactionRule(c.pattern, c.replacement), std::runtime_error) << c.pattern << " / " << c.replacement;
}

TEST(FileAnonymizer, BuiltInRewritesLineByLine) {
  testkit::TempDir dir;
  auto file = dir.write("app.log", "user=alice  \r\npass=1 \tend\t \nno newline at end");
  ::chmod(file.c_str(), 0640);
  Value rules = Value::parse(R"J([{"pattern":"user=\\w+","replacement":"user=?"},
                                 {"pattern":"pass=\\d","replacement":"pass=#  "},
                                 {"pattern":"zzz","replacement":"never","labels":["other"]}])J");
  FileAnonymizer(file, rules, "app", false).redact();
  // Trailing blanks go before each rule; the last rule's output is kept as it is.
  EXPECT_EQ(testkit::read_file(file), "user=?\npass=#   \tend\nno newline at end\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
}

TEST(FileAnonymizer, RulesForOtherLabelsLeaveTheFileUntouched) {
  testkit::TempDir dir;
  auto file = dir.write("app.log", "keep trailing   \r\n");
  Value rules = Value::parse(R"J([{"pattern":"x","replacement":"y","labels":["other"]},
                                 {"pattern":"x","replacement":"y","labels":[]}])J");
  FileAnonymizer(file, rules, "app", false).redact();
  EXPECT_EQ(testkit::read_file(file), "keep trailing   \r\n");
}

TEST(FileAnonymizer, BadRulesAndUndecodableFilesFail) {
  testkit::TempDir dir;
  struct Case {
    const char* rules;
    std::string content;
  } cases[] = {
      {R"J([{"pattern":"x"}])J", "x\n"},
      {R"J([{"replacement":"x"}])J", "x\n"},
      {R"J([{"pattern":"(x","replacement":"y"}])J", "x\n"},
      {R"J([{"pattern":"x","replacement":"y"}])J", "ok\n\xff\xfe bad\n"},
      {R"J([{"pattern":"x","replacement":"y","labels":"app"}])J", "x\n"},
  };
  for (const auto& c : cases) {
    auto file = dir.write("f.log", c.content);
    EXPECT_THROW(FileAnonymizer(file, Value::parse(c.rules), "app", false).redact(), std::runtime_error) << c.rules;
    EXPECT_EQ(testkit::read_file(file), c.content) << "the file is left as it was";
  }
}

TEST(FileAnonymizer, ScriptModeIsCaseInsensitiveAndTakesRulesAsData) {
  testkit::TempDir dir;
  auto file = dir.write("app.log", "Password=abc id=42\nPATH=/usr/bin\n");
  Value rules = Value::parse(R"J([{"pattern":"password=(\\w+)","replacement":"password=<$1>"},
                                 {"pattern":"path=\\/usr","replacement":"path=\\/opt"},
                                 {"pattern":"(?{ system('touch pwned') })x","replacement":"y","labels":["other"]}])J");
  FileAnonymizer(file, rules, "app", true, SUBSTITUTION_SCRIPT).redact();
  EXPECT_EQ(testkit::read_file(file), "password=<abc> id=42\npath=/opt/bin\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "app.log.bak"));
}

TEST(FileAnonymizer, ScriptRefusesCodeInPatterns) {
  testkit::TempDir dir;
  auto file = dir.write("app.log", "x\n");
  Value rules = Value::parse(R"J([{"pattern":"(?{ system('touch pwned') })x","replacement":"y"}])J");
  // The script refuses the rule and leaves the file unredacted: a failure, never a success.
  EXPECT_THROW(FileAnonymizer(file, rules, "app", true, SUBSTITUTION_SCRIPT).redact(), std::runtime_error);
  EXPECT_EQ(testkit::read_file(file), "x\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(FileAnonymizer, ScriptModeGivesTheBuiltInResultForRulesWithSlashes) {
  const std::string content =
      "GET https://admin:hunter2@db.internal/path done\n"
      "user/42 path=/var/lib/x\n"
      "a/b and /etc/passwd here\n";
  struct Case {
    const char* pattern;
    const char* replacement;
  } cases[] = {
      {"https?://\\S+", "[url]"},
      {"(\\w+)/(\\d+)", "\\2/\\1"},
      {"path=/\\S*", "path=/<hidden>"},
      {"a\\/b", "a|b"},
      {"/etc/passwd", "/x/y/"},
      {"[/]var", "//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " -> " + c.replacement);
    testkit::TempDir dir;
    auto built_in = dir.write("built-in.log", content);
    auto script = dir.write("script.log", content);
    Value rules = Value::array({Value{{"pattern", c.pattern}, {"replacement", c.replacement}}});
    FileAnonymizer(built_in, rules, "app", false).redact();
    FileAnonymizer(script, rules, "app", true, SUBSTITUTION_SCRIPT).redact();
    EXPECT_NE(testkit::read_file(built_in), content) << "the rule must change something";
    EXPECT_EQ(testkit::read_file(script), testkit::read_file(built_in));
  }
}

TEST(FileAnonymizer, ScriptModeRefusesRulesItCannotWriteDown) {
  testkit::TempDir dir;
  for (const char* rules : {R"J([{"pattern":"a\nb","replacement":"x"}])J", R"J([{"pattern":"a","replacement":"x\r"}])J",
                            R"J([{"pattern":"a\\","replacement":"x"}])J"}) {
    auto file = dir.write("app.log", "a\n");
    EXPECT_THROW(FileAnonymizer(file, Value::parse(rules), "app", true, SUBSTITUTION_SCRIPT).redact(), std::runtime_error) << rules;
  }
}
