// Command reports: real commands through /bin/sh, the page read back with Python's HTML parser
// and, once, rendered by headless Chromium.
#include "doctor/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "testkit/env.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/exit_request.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the helper script from the test data folder under Python on the page and parses its
// standard output as JSON. The tests read the keys title, h1, pre, pre_classes, stylesheets and
// scripts from it. A non-zero exit is recorded as a failure with the script's error output, and
// parsing still goes ahead.
nlohmann::json read_page(const fs::path& page) {
  const auto result = testkit::run({"/usr/bin/python3", std::string(VELA_TEST_DATA_DIR) + "/read_report.py", page});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return nlohmann::json::parse(result.out);
}

// Sorted file names of one folder, so a listing can be compared with a literal vector whatever
// order the directory iterator yields.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every create() rewrites the same report.yaml in the test's temporary folder before calling
// commands_create, which is why report.yaml appears in each folder listing below. at() turns a
// name into an absolute path inside that folder for use in the YAML.
class CommandReportTest : public ::testing::Test {
 protected:
  fs::path config(const std::string& yaml) { return dir_.write("report.yaml", yaml); }
  void create(const std::string& yaml) { vela::doctor::commands_create({.config = config(yaml).string()}); }
  std::string at(const std::string& rel) { return (dir_ / rel).string(); }
  testkit::TempDir dir_{"commands"};
};

TEST_F(CommandReportTest, OutputsGoToFilesAndIntoTheEscapedPage) {
  dir_.write("dump.txt", "");
  create("commands:\n"
         "  - command: printf '\\033[92m[OK]\\033[0m </pre><script>alert(1)</script> & \\342\\202\\254'\n"
         "    output: " + at("colour.txt") + "\n"
         "  - command: echo hidden; echo err >&2\n"
         "    output: " + at("hidden.txt") + "\n"
         "    report: false\n"
         "  - command: echo partial; cat /no/such/file; exit 3\n"
         "    output: " + at("failing.txt") + "\n"
         "  - command: printf 'bad \\377\\376 bytes'\n"
         "    output: " + at("binary.txt") + "\n"
         "  - command: cat < /dev/stdin; echo stdin-was-empty\n"
         "    output: " + at("stdin.txt") + "\n"
         "report:\n"
         "  location: " + at("page.html") + "\n"
         "  title: \"Node <b>report</b> & \\\"more\\\"\"\n");

  // The files hold exactly what each command wrote, colours and all.
  EXPECT_EQ(testkit::read_file(dir_ / "colour.txt"),
            "\033[92m[OK]\033[0m </pre><script>alert(1)</script> & \xE2\x82\xAC");
  // The entry with report: false still gets its file, and the file holds only standard output: the
  // "err" line sent to standard error is not in it.
  EXPECT_EQ(testkit::read_file(dir_ / "hidden.txt"), "hidden\n");
  // The file stops where the command failed. Cat's complaint went to standard error, and the exit
  // status 3 does not keep the later entries from running.
  EXPECT_EQ(testkit::read_file(dir_ / "failing.txt"), "partial\n");
  // Standard input of a command gives no data, so cat ends at once and only the echo remains.
  EXPECT_EQ(testkit::read_file(dir_ / "stdin.txt"), "stdin-was-empty\n");

  const auto page = read_page(dir_ / "page.html");
  EXPECT_EQ(page["title"], "Node <b>report</b> & \"more\"");
  EXPECT_EQ(page["h1"], page["title"]);
  const std::vector<std::string> pre = page["pre"];
  // Two pre blocks per reported command, the command and then its output. Four reported entries
  // give 8, since the report: false entry is left out.
  ASSERT_EQ(pre.size(), 8u) << page.dump();
  for (const auto& c : page["pre_classes"]) EXPECT_EQ(c, "prettyprint lang-bsh");
  EXPECT_THAT(pre[0], HasSubstr("printf '\\033[92m[OK]"));
  // Output blocks lose the colour codes and keep markup as text that the parser reads back
  // unchanged. Each is wrapped as a newline, the text, a newline and four spaces.
  EXPECT_EQ(pre[1], "\n[OK] </pre><script>alert(1)</script> & \xE2\x82\xAC\n    ");
  EXPECT_EQ(pre[2], "echo partial; cat /no/such/file; exit 3");
  // The command's own trailing newline plus the wrapping gives "\npartial\n\n    ".
  EXPECT_EQ(pre[3], "\npartial\n\n    ");
  // The two bytes that are not UTF-8 each come back as EF BF BD.
  EXPECT_EQ(pre[5], "\nbad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n    ");
  EXPECT_EQ(pre[7], "\nstdin-was-empty\n\n    ");
  // Searching the raw file, not the parsed page, shows that neither the command nor the output of
  // the report: false entry was written anywhere in it.
  EXPECT_THAT(testkit::read_file(dir_ / "page.html"), Not(HasSubstr("hidden")));

  // Every stylesheet and script from the CDN carries an integrity hash.
  for (const auto& asset : page["stylesheets"]) EXPECT_THAT(asset.value("integrity", ""), HasSubstr("sha384-"));
  // Unlike the stylesheets, not every script is pinned: exactly two of them carry an integrity
  // attribute.
  int pinned = 0;
  for (const auto& asset : page["scripts"]) pinned += asset.contains("integrity") ? 1 : 0;
  EXPECT_EQ(pinned, 2);  // the third is the prettify loader; the alternative set is commented out
}

// Three cases where no page may appear: a location without a title, a title without a location,
// and both given while the only command has report: false.
TEST_F(CommandReportTest, NoPageWithoutTitleOrWithoutKeptOutput) {
  struct Case {
    std::string report_part;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"report:\n  location: " + at("page.html") + "\n", true},
      {"report:\n  title: T\n", true},
      {"report:\n  location: " + at("page.html") + "\n  title: T\n", false},
  };
  // Every case runs in the same folder. The output file is written each time, and the listing
  // check also shows that no page or other file was left behind.
  for (const auto& c : cases) {
    create("commands:\n  - command: echo x\n    output: " + at("out.txt") + "\n" +
           (c.kept ? "" : "    report: false\n") + c.report_part);
    EXPECT_EQ(testkit::read_file(dir_ / "out.txt"), "x\n");
    EXPECT_FALSE(fs::exists(dir_ / "page.html")) << c.report_part;
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"out.txt", "report.yaml"}));
  }
}

// The first entry is valid and would create the file "ran", and every case breaks something after
// it, so the whole configuration must be checked before any command starts. Entries are numbered
// from 1 in the messages, and a YAML syntax error names the configuration file.
TEST_F(CommandReportTest, BadEntryAnywhereRunsNothing) {
  const std::string first = "commands:\n  - command: touch " + at("ran") + "\n    output: " + at("o1") + "\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {first + "  - command: echo\n", "commands entry 2 needs a non-empty text \"output\""},
      {first + "  - output: " + at("o2") + "\n", "commands entry 2 needs a non-empty text \"command\""},
      {first + "  - command: [a, b]\n    output: x\n", "\"command\""},
      {first + "  - command: echo\n    output: " + at("o2") + "\n    report: maybe\n", "is not true or false"},
      {first + "  - just text\n", "commands entry 2 is not a mapping"},
      {first + "  - command: echo\n    output: /no/such/folder/o\n", "no folder /no/such/folder"},
      {first + "report: [1]\n", "\"report\" is not a mapping"},
      {first + "report:\n  title: {a: 1}\n", "\"title\""},
      {"commands: {a: 1}\n", "\"commands\" is not a list"},
      {"- a\n", "not a mapping"},
      {first + "  - command: 'unclosed\n", "report.yaml"},
  };
  for (const auto& [yaml, message] : cases) {
    try {
      create(yaml);
      ADD_FAILURE() << "accepted:\n" << yaml;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(message)) << yaml;
    }
    // "ran" missing proves that the valid first entry did not run either.
    EXPECT_FALSE(fs::exists(dir_ / "ran")) << yaml;
  }
  // A configuration path that does not exist throws as well.
  EXPECT_THROW(vela::doctor::commands_create({.config = at("missing.yaml")}), std::runtime_error);
}

TEST_F(CommandReportTest, UnwritableReportLocationStopsBeforeAnyCommand) {
  fs::create_directory(dir_ / "locked");
  ::chmod((dir_ / "locked").c_str(), 0500);
  // When access() reports the 0500 folder writable, as it usually does for root, the page could be
  // created there, so the locked case is skipped.
  const bool root_ignores_modes = ::access((dir_ / "locked").c_str(), W_OK) == 0;
  for (const std::string& location : {at("no-folder/page.html"), at("locked/page.html")}) {
    if (root_ignores_modes && location.find("locked") != std::string::npos) continue;
    EXPECT_THROW(create("commands:\n  - command: touch " + at("ran") + "\n    output: " + at("o") +
                        "\nreport:\n  location: " + location + "\n  title: T\n"),
                 std::runtime_error);
    // The location is checked before the first command, whose touch would create "ran".
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
  }
  // No partial or temporary page was left in the locked folder.
  EXPECT_THAT(folder_entries(dir_ / "locked"), IsEmpty());
}

// An old page and a symbolic link to it exist before the run.
TEST_F(CommandReportTest, PageReplacesTheOldOneWhole) {
  dir_.write("page.html", "old page");
  fs::create_symlink(dir_ / "page.html", dir_ / "link.html");
  create("commands:\n  - command: echo new\n    output: " + at("o") + "\nreport:\n  location: " + at("page.html") +
         "\n  title: T\n");
  EXPECT_THAT(testkit::read_file(dir_ / "page.html"), HasSubstr("new"));
  // Only these four names remain: the new page took the old one's name, the link is still listed,
  // and no temporary file was left next to them.
  EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"link.html", "o", "page.html", "report.yaml"}));
}

TEST_F(CommandReportTest, LargeOutputKeepsCodesAndCharactersCutByChunks) {
  // Colour codes and three-byte characters at every offset, so some fall across chunk boundaries.
  create("commands:\n  - command: for i in $(seq 1 20000); do printf 'a\\342\\202\\254\\033[91m<'; done\n"
         "    output: " + at("o") + "\nreport:\n  location: " + at("page.html") + "\n  title: T\n");
  // Each of the 20000 rounds prints 10 bytes: a, a three-byte character, the five-byte code ESC [
  // 9 1 m, and <. Codes and characters thus land at every offset of whatever chunk size the reader
  // uses, and expected keeps the 5 bytes per round that survive.
  std::string expected = "\n";
  for (int i = 0; i < 20000; ++i) expected += "a\xE2\x82\xAC<";
  expected += "\n    ";
  EXPECT_EQ(read_page(dir_ / "page.html")["pre"][1], expected);

  // A lone ESC just before a code: the code is removed wherever the chunks cut, the ESC stays.
  create("commands:\n  - command: for i in $(seq 1 20000); do printf '\\033\\033[91mx'; done\n"
         "    output: " + at("o") + "\nreport:\n  location: " + at("page.html") + "\n  title: T\n");
  // Here each round is ESC, then ESC [ 9 1 m, then x. The code after the lone ESC is stripped and
  // the lone ESC stays, giving ESC x per round.
  expected = "\n";
  for (int i = 0; i < 20000; ++i) expected += "\x1bx";
  expected += "\n    ";
  EXPECT_EQ(read_page(dir_ / "page.html")["pre"][1], expected);
}

// An output path that is a folder cannot be written as a file. The failure surfaces only after the
// second entry ran, as an ExitRequest with code 1.
TEST_F(CommandReportTest, FailingOutputFileIsReportedAfterTheOthersRan) {
  fs::create_directory(dir_ / "out-dir");
  try {
    create("commands:\n  - command: echo a\n    output: " + at("out-dir") + "\n  - command: echo b\n    output: " +
           at("b.txt") + "\n");
    ADD_FAILURE() << "a folder as output file went unnoticed";
  } catch (const vela::utils::ExitRequest& request) {
    EXPECT_EQ(request.code, 1);
  }
  EXPECT_EQ(testkit::read_file(dir_ / "b.txt"), "b\n");
}

// plain_program_call splits a line on blanks and tabs into words only when /bin/sh would run it as
// one external program with those arguments. Empty lines, builtins, reserved words, assignments
// and any quoting, expansion, pattern, redirection, separator or comment give nullopt. Characters
// such as , : + % @ = and - stay plain.
TEST(PlainProgramCall, OnlyLinesTheShellWouldRunAsOneProgram) {
  using Words = std::vector<std::string>;
  const std::vector<std::pair<std::string, std::optional<Words>>> cases = {
      {"cat /var/log/a.log", Words{"cat", "/var/log/a.log"}},
      {" \tls  -la\t/tmp ", Words{"ls", "-la", "/tmp"}},
      {"/usr/bin/env", Words{"/usr/bin/env"}},
      {"du -sh --max-depth=1 /var/lib/a,b:c+d%e@f", Words{"du", "-sh", "--max-depth=1", "/var/lib/a,b:c+d%e@f"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"echo hi", std::nullopt},        // builtins behave unlike the programs of the same name
      {"printf x", std::nullopt},
      {"cd /tmp", std::nullopt},
      {". /etc/profile", std::nullopt},
      {": x", std::nullopt},
      {"if", std::nullopt},
      {"FOO=1 env", std::nullopt},      // an assignment
      {"cat ~/x", std::nullopt},        // expansions, patterns, quotes, redirections, separators
      {"cat $HOME", std::nullopt},
      {"cat *.log", std::nullopt},
      {"cat a?b", std::nullopt},
      {"cat 'a b'", std::nullopt},
      {"cat \\a", std::nullopt},
      {"cat a > b", std::nullopt},
      {"cat a; ls", std::nullopt},
      {"cat a | wc", std::nullopt},
      {"cat a\nls", std::nullopt},
      {"ls #comment", std::nullopt},
      {"ls {a,b}", std::nullopt},
      {"ls & ", std::nullopt},
      {"ls `id`", std::nullopt},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(vela::doctor::plain_program_call(line), words) << line;
}

// Lines started without the shell give what the shell gives: output, environment (the shell
// exports PWD), a program the shell must report, a script without "#!" that the shell runs.
TEST_F(CommandReportTest, ProgramsStartedDirectlyWriteWhatTheShellWouldHaveWritten) {
  // PWD gets a wrong value, which a program started directly would inherit. Only the env and
  // printenv PWD lines depend on it.
  testkit::ScopedEnv env;
  env.set("PWD", "/a/stale/folder");  // the shell puts the real one in its place
  // A script with mode 0755 but no "#!" line: execve alone cannot start it, while the shell runs
  // it as a script. It is used both as the whole line and as the argument of sort -r.
  const fs::path script = dir_.write("no-hash-bang", "echo from-script \"$0\"\n");
  fs::permissions(script, fs::perms(0755));
  // The lines cover the environment, a missing operand beside an existing one, reading a file, a
  // command whose standard input is empty, a program that does not exist, and the script run and
  // read.
  const std::vector<std::string> lines = {
      "env", "printenv PWD", "ls -d /tmp /no/such/entry", "head -c 5 /etc/passwd", "cat", "no-such-program-q7 a",
      script.string(), "sort -r " + script.string(),
  };
  std::string yaml = "commands:\n";
  for (std::size_t i = 0; i < lines.size(); ++i)
    yaml += "  - command: \"" + lines[i] + "\"\n    output: " + at("o" + std::to_string(i)) + "\n";
  create(yaml);
  // The shell lists its environment in an order of its own.
  auto sorted_lines = [](const std::string& text) {
    auto listed = testkit::lines(text);
    std::sort(listed.begin(), listed.end());
    return listed;
  };
  // Each file is compared with the standard output of /bin/sh -c on the same line, after sorting
  // lines. The shell's error messages go to standard error and take no part in the comparison.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto shell = testkit::run({"/bin/sh", "-c", lines[i]});
    EXPECT_EQ(sorted_lines(testkit::read_file(dir_ / ("o" + std::to_string(i)))), sorted_lines(shell.out)) << lines[i];
  }
}

// Chromium renders the page offline (the CDN is out of reach, so the plain page is what shows):
// the title and the texts appear, and markup in an output stays text.
TEST_F(CommandReportTest, CommandReportPageRendersInChromium) {
  // Skipped where Chromium is not installed at this path.
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // The output tries to close the pre element and run a script that renames the page, and the
  // title also holds markup and an ampersand.
  create("commands:\n  - command: echo '</pre><script>document.title=\"pwned\"</script>'\n    output: " + at("o") +
         "\nreport:\n  location: " + at("page.html") + "\n  title: Support & <i>diagnostics</i>\n");
  // Each browser run gets up to 90 seconds, and HOME points into the test folder so the browser's
  // profile files land there.
  testkit::RunOptions options;
  options.timeout = std::chrono::seconds(90);
  options.env["HOME"] = dir_.path().string();
  // --dump-dom prints the DOM after the page's scripts had up to 3000 ms of virtual time.
  const auto dom = testkit::run({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                 "--disable-dev-shm-usage", "--virtual-time-budget=3000", "--dump-dom",
                                 "file://" + at("page.html")},
                                options);
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  // The serialised DOM shows the title text escaped, so the markup in it stayed text.
  EXPECT_THAT(dom.out, HasSubstr("<title>Support &amp; &lt;i&gt;diagnostics&lt;/i&gt;</title>"));
  // The output appears as escaped text, and no script replaced the title.
  EXPECT_THAT(dom.out, HasSubstr("&lt;/pre&gt;&lt;script&gt;document.title=\"pwned\"&lt;/script&gt;"));
  EXPECT_THAT(dom.out, Not(HasSubstr("pwned</title>")));
  const auto shot = testkit::run({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                  "--disable-dev-shm-usage", "--window-size=900,500",
                                  "--screenshot=" + at("page.png"), "file://" + at("page.html")},
                                 options);
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  // A screenshot larger than 1000 bytes is taken as a sign that something was drawn. When
  // VELA_KEEP_SCREENSHOT is set, it is copied to that path.
  EXPECT_GT(fs::file_size(dir_ / "page.png"), 1000u);
  if (const char* keep = std::getenv("VELA_KEEP_SCREENSHOT")) fs::copy_file(dir_ / "page.png", keep);
}

}  // namespace
