// The tarn queries against process folders laid out in a temporary root, as the agent leaves them.
#include "doctor/tarn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "testkit/temp_dir.hpp"
#include "utils/text_format.hpp"

namespace {

namespace fs = std::filesystem;
using vela::doctor::find_tarn_commands;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// The root holds six command folders, exit_code files and logs. It also holds a plain file, a
// symlink to a folder outside the root, and a folder that lives wholly outside it.
class TarnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"123-hdfs", "7-start-hdfs", "hdfs-1", "42-yarn", "421-x", "5-ls"}) {
      fs::create_directories(root_ / folder / "logs");
    }
    dir_.write("root/123-hdfs/exit_code", "0\n");
    dir_.write("root/7-start-hdfs/exit_code", "1\n");
    // An empty exit_code file reads as "0", as does a missing one (see the exit code test).
    dir_.write("root/42-yarn/exit_code", "");
    dir_.write("root/123-hdfs/logs/stdout.log", "started\nline two\n");
    dir_.write("root/123-hdfs/logs/stderr.log", "warning: x");
    dir_.write("root/9-file-not-folder", "");
    // A folder of a command that lives elsewhere, linked into the root.
    fs::create_directories(dir_ / "elsewhere/8-secret");
    // The "8" case expects nothing, so a folder linked in from elsewhere is never listed.
    fs::create_directory_symlink(dir_ / "elsewhere/8-secret", root_ / "8-secret");
    dir_.write("elsewhere/99-outside/exit_code", "0");
  }
  // Returns only the folder names of the matches, for an unordered comparison.
  std::vector<std::string> folders(const std::optional<std::string>& id, const std::optional<std::string>& name) {
    std::vector<std::string> names;
    for (const auto& c : find_tarn_commands(root_, id, name)) names.push_back(c.command_folder.filename().string());
    return names;
  }
  // dir_ is declared before root_, and members are initialized in declaration order, so root_'s
  // initializer sees a ready dir_.
  testkit::TempDir dir_{"tarn"};
  fs::path root_ = dir_ / "root";
};

TEST_F(TarnTest, QueriesMatchFolderNamesDirectlyInTheRoot) {
  struct Case {
    std::optional<std::string> id, name;
    std::vector<std::string> expected;
  };
  // An id of 42 also finds 421-x, and a name of hdfs also finds 7-start-hdfs. The id is thus
  // matched at the start of the folder name and the name at its end, and * acts as a wildcard.
  // hdfs-1 is never listed.
  const std::vector<Case> cases = {
      {std::nullopt, "hdfs", {"123-hdfs", "7-start-hdfs"}},
      {"42", std::nullopt, {"42-yarn", "421-x"}},
      {"123", "hdfs", {"123-hdfs"}},
      {"4*", "y*", {"42-yarn"}},
      {std::nullopt, std::nullopt, {"123-hdfs", "7-start-hdfs", "42-yarn", "421-x", "5-ls"}},
      {"7", "start-hdfs", {"7-start-hdfs"}},
      // Nothing outside the root, whichever way it is asked for.
      {std::nullopt, "../elsewhere/99-outside", {}},
      {"..", std::nullopt, {}},
      {std::nullopt, "/etc", {}},
      {"../elsewhere/99", "outside", {}},
      {"8", std::nullopt, {}},
      // A bracket that never closes is a plain character, not an error.
      {std::nullopt, "[", {}},
      {"1[", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // On failure, prints both queries, with "-" for an absent one.
    EXPECT_THAT(folders(c.id, c.name), UnorderedElementsAreArray(c.expected))
        << "id=" << c.id.value_or("-") << " name=" << c.name.value_or("-");
  }
}

// "7-start-hdfs" gives id 7 and name start-hdfs. The exit code "1\n" comes back as the text "1".
TEST_F(TarnTest, FolderNameSplitsAtTheFirstDashAndExitCodeDefaultsToZero) {
  const auto commands = find_tarn_commands(root_, "7", std::nullopt);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].command_id, "7");
  EXPECT_EQ(commands[0].command_name, "start-hdfs");
  EXPECT_EQ(commands[0].exit_code, "1");
  EXPECT_EQ(find_tarn_commands(root_, "42", "yarn").at(0).exit_code, "0");  // empty file
  EXPECT_EQ(find_tarn_commands(root_, "5", "ls").at(0).exit_code, "0");     // no file
}

// Three calls: a match, no match, and a missing root, which prints the message rather than
// throwing. The layout is checked with colors removed, while the colored success and fail messages
// are checked in the raw output.
TEST_F(TarnTest, ListShowsATableOrNoEntry) {
  testing::internal::CaptureStdout();
  vela::doctor::tarn_list_commands({.name = "hdfs", .process_root = root_});
  vela::doctor::tarn_list_commands({.name = "nothing-like-this", .process_root = root_});
  vela::doctor::tarn_list_commands({.name = "hdfs", .process_root = dir_ / "missing"});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string plain = vela::utils::remove_colors(out);
  EXPECT_THAT(plain, HasSubstr("|    Name    | ID  | Exit Code |"));
  EXPECT_THAT(plain, HasSubstr("Exit Code"));
  EXPECT_THAT(plain, HasSubstr("start-hdfs"));
  EXPECT_THAT(plain, Not(HasSubstr("hdfs-1")));
  EXPECT_THAT(out, HasSubstr(vela::utils::success_message("0")));
  EXPECT_THAT(out, HasSubstr(vela::utils::fail_message("1")));
  // The second search starts after the first hit, so at least two calls must have printed the
  // message.
  const auto first = plain.find("No entry found!");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(plain.find("No entry found!", first + 1), std::string::npos);
}

// stderr.log has no final newline, yet a line end still comes before the closing rule.
TEST_F(TarnTest, DescribeWithLogsShowsBothStreams) {
  testing::internal::CaptureStdout();
  vela::doctor::tarn_describe_command({.id = "123", .include_logs = true, .process_root = root_});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "==============\nCommand Id: 123\nCommand Name: hdfs\nExit Code: 0\n"
            "StdOut:\n--------------\nstarted\nline two\n--------------\n"
            "StdErr:\n--------------\nwarning: x\n--------------\n==============\n");
}

// 42-yarn has a logs folder but no log files, so describe throws an error naming the stdout log.
// The capture is ended after the catch so the throw cannot leave it open.
TEST_F(TarnTest, DescribeWithMissingLogsNamesTheFile) {
  std::string error;
  testing::internal::CaptureStdout();
  try {
    vela::doctor::tarn_describe_command({.id = "42", .name = "yarn", .include_logs = true, .process_root = root_});
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(error, HasSubstr("42-yarn/logs/stdout.log")) << out;
}

// 200 KiB on one line. Removing newlines before counting means any wrapping is ignored, while a
// cut would change the count.
TEST_F(TarnTest, LongLogWithoutLineEndsIsShownWhole) {
  const std::string log(200 * 1024, 'q');
  dir_.write("root/5-ls/logs/stdout.log", log);
  dir_.write("root/5-ls/logs/stderr.log", "");
  testing::internal::CaptureStdout();
  vela::doctor::tarn_describe_command({.id = "5", .include_logs = true, .process_root = root_});
  std::string out = testing::internal::GetCapturedStdout();
  std::erase(out, '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), 'q'), static_cast<long>(log.size()));
}

}  // namespace
