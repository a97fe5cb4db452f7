/*
 * Tests the recipe report, which walks a recipes folder of hook directories, finds each hook's log
 * files and reads the last EXIT CODE line of each to mark it Success or Failure. recipe_results
 * prints the hook list and then one table row per log. recipe_describe prints one named log line
 * by line and then its row, and throws a runtime_error when the name leads outside the folder or
 * to no file. RecipesFixture builds the folder in a temporary directory, and the symlink tests add
 * links that point out of it.
 */
#include "doctor/recipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_dir.hpp"
#include "utils/host_name.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kSuccess = utils::success_message("Success");
const std::string kFailure = utils::fail_message("Failure");
const std::vector<std::string> kHeaders = {"RecipePath", "Result", "Exit Code"};

std::string start_line() {
  return "[START recipe checks for node " + utils::header_message(utils::host_name()) + "]\n\n";
}

// A recipes folder with two hooks; logs named as the recipe runner names them.
struct RecipesFixture {
  testkit::TempDir dir{"recipes"};
  fs::path folder = dir / "recipes";
  RecipesFixture() {
    // a.log reports 3 and then 0; the last line wins, so it is a Success with EXIT CODE: 0.
    dir.write("recipes/pre-start/a.log", "starting\nEXIT CODE: 3\nretrying\nEXIT CODE: 0\n");
    // The last code is 17, and the trailing words are dropped from the cell.
    dir.write("recipes/pre-start/b.log", "EXIT CODE: 0\nEXIT CODE: 17 after cleanup\n");
    dir.write("recipes/pre-start/notes.txt", "EXIT CODE: 0\n");  // not a log: no row
    // A rotated name like .log.1 still gets a row; with no EXIT CODE line it is a Failure with NOT
    // FOUND.
    dir.write("recipes/post-start/c.log.1", "still running\n");
    // The explicit length of 25 keeps the null byte and everything after it, so the exit line that
    // follows the binary prefix is still found.
    dir.write("recipes/post-start/d.log", std::string("\xff\xfe binary \x00 EXIT CODE: 0\n", 25));
  }
};

TEST(RecipeResults, OneRowPerLogWithResultAndExitCode) {
  RecipesFixture f;
  testing::internal::CaptureStdout();
  recipe_results({.recipes_folder = f.folder});
  const std::string out = testing::internal::GetCapturedStdout();
  // Rows are sorted by path relative to the folder, post-start before pre-start, just like the
  // hook list.
  const std::string table = utils::format_table({{"post-start/c.log.1", kFailure, "NOT FOUND"},
                                                 {"post-start/d.log", kSuccess, "EXIT CODE: 0"},
                                                 {"pre-start/a.log", kSuccess, "EXIT CODE: 0"},
                                                 {"pre-start/b.log", kFailure, "EXIT CODE: 17"}},
                                                kHeaders);
  EXPECT_EQ(out, start_line() + "Recipe hook directories: ['post-start', 'pre-start']\n" + table +
                     "\n[END recipes checks checks]\n");
}

TEST(RecipeResults, MissingFolderGivesAnEmptyReport) {
  testkit::TempDir dir("recipes-none");
  testing::internal::CaptureStdout();
  // A folder that does not exist lists no hooks instead of failing.
  recipe_results({.recipes_folder = dir / "missing"});
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Recipe hook directories: []\n"));
}

TEST(RecipeResults, LogsLinkedFromOutsideAreNotRead) {
  RecipesFixture f;
  f.dir.write("outside/secret.log", "EXIT CODE: 0\n");
  // One link points to a log outside and one hook directory links outside; neither may produce a
  // row.
  fs::create_symlink(f.dir / "outside" / "secret.log", f.folder / "pre-start" / "linked.log");
  fs::create_symlink(f.dir / "outside", f.folder / "linked-hook");
  testing::internal::CaptureStdout();
  recipe_results({.recipes_folder = f.folder});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("linked.log")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("linked-hook/secret.log")));
}

TEST(RecipeDescribe, PrintsEveryLineWithItsOwnLineEndThenTheRow) {
  RecipesFixture f;
  testing::internal::CaptureStdout();
  recipe_describe({.name = "pre-start/a.log", .recipes_folder = f.folder});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string name = "pre-start/a.log";
  // Each log line is printed with its own newline and then another, which doubles every line end.
  // The row that follows uses the same last-code rule.
  EXPECT_EQ(out, "[START recipe checks for recipe with name " + name + " on node " +
                     utils::header_message(utils::host_name()) + "]\n\n" +
                     "[Print Recipe execution logs for recipe " + name + "]\n" +
                     "starting\n\nEXIT CODE: 3\n\nretrying\n\nEXIT CODE: 0\n\n" +
                     "[END OF Print Recipe execution logs for recipe " + name + "]\n" +
                     utils::format_table({{name, kSuccess, "EXIT CODE: 0"}}, kHeaders) + "\n[END recipes checks]\n");
}

TEST(RecipeDescribe, NamesOutsideTheFolderOrWithoutAFileAreRefused) {
  RecipesFixture f;
  f.dir.write("outside/secret.log", "EXIT CODE: 0\ntop secret\n");
  fs::create_symlink(f.dir / "outside" / "secret.log", f.folder / "pre-start" / "linked.log");
  fs::create_symlink(f.dir / "outside", f.folder / "linked-hook");
  fs::create_symlink(f.folder / "pre-start" / "a.log", f.folder / "post-start" / "inner.log");
  struct Case {
    std::string name;
    bool accepted;
    std::string error;
  };
  // A .. that stays inside and a link to a log inside are accepted. Absolute paths, escaping ..
  // and links out of the folder are refused as outside, and so are an empty name and a bare ..; a
  // directory and a missing file get their own messages.
  const std::vector<Case> cases = {
      {"pre-start/../pre-start/a.log", true, ""},
      {"post-start/inner.log", true, ""},  // a link that stays inside
      {"../outside/secret.log", false, "is outside"},
      {"pre-start/../../outside/secret.log", false, "is outside"},
      {(f.dir / "outside" / "secret.log").string(), false, "is outside"},
      {"/etc/passwd", false, "is outside"},
      {"pre-start/linked.log", false, "is outside"},
      {"linked-hook/secret.log", false, "is outside"},
      {"..", false, "is outside"},
      {"", false, "is outside"},
      {"pre-start", false, "not a file"},
      {"pre-start/missing.log", false, "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture starts before the call and ends after the catch, so a throw never leaves stdout
    // captured.
    testing::internal::CaptureStdout();
    std::string error;
    try {
      recipe_describe({.name = c.name, .recipes_folder = f.folder});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_THAT(out, HasSubstr("EXIT CODE: 0\n\n"));
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
      // The error must quote the name as given, and the outside file's text must never be printed.
      EXPECT_THAT(error, HasSubstr(c.name));
      EXPECT_THAT(out, ::testing::Not(HasSubstr("top secret")));
    }
  }
}

}  // namespace
}  // namespace vela::doctor
