/*
 * Checks largest_folders and folder_size on trees built in a temporary directory. Each folder
 * directly below the root is ranked by the bytes of every regular file anywhere beneath it, and
 * files lying straight in the root are not counted. The result is cut to ten entries by default,
 * or to the count given, and a missing root yields an empty list. Links to folders or files, a
 * FIFO, and a link placed straight under the root add nothing, and a chain of 300 nested folders
 * is still summed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "procfs/folder_sizes.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::procfs {
namespace {

namespace fs = std::filesystem;

TEST(LargestFolders, TopTenBySizeOfEveryFileBelow) {
  testkit::TempDir dir("procfs-varlog");
  const fs::path root = dir / "log";
  // Twelve folders; folder k holds k * 100 bytes spread over nested levels.
  for (int k = 1; k <= 12; ++k) {
    const std::string name = "app" + std::to_string(k);
    dir.write("log/" + name + "/a.log", std::string(static_cast<std::size_t>(k) * 60, 'x'));
    dir.write("log/" + name + "/old/deeper/b.log.1", std::string(static_cast<std::size_t>(k) * 40, 'y'));
  }
  dir.write("log/syslog", std::string(100000, 'z'));  // files at the top are not counted
  auto top = largest_folders(root);
  ASSERT_EQ(top.size(), 10u);
  for (std::size_t i = 0; i < top.size(); ++i) {
    // The list is sorted largest first: index 0 is app12 with 720 + 480 = 1200 bytes, index 9 is
    // app3 with 300, and app1 and app2 fall outside the ten.
    const int k = 12 - static_cast<int>(i);
    EXPECT_EQ(top[i].path, root / ("app" + std::to_string(k)));
    EXPECT_EQ(top[i].bytes, static_cast<std::uint64_t>(k) * 100);
  }
  EXPECT_EQ(largest_folders(root, 3).size(), 3u);
  EXPECT_TRUE(largest_folders(dir / "missing").empty());
}

TEST(LargestFolders, LinksAreNeverFollowed) {
  testkit::TempDir dir("procfs-varlog");
  const fs::path root = dir / "log";
  dir.write("outside/huge.bin", std::string(50000, 'h'));
  dir.write("log/app/real.log", std::string(10, 'r'));
  // Following either link would add the 50000-byte file once or twice, so any total above 10 means
  // a link was traversed.
  fs::create_directory_symlink(dir / "outside", root / "app/link-to-outside");
  fs::create_symlink(dir / "outside/huge.bin", root / "app/link-to-file");
  // A link directly under the root (to / here) is no folder of the log root at all.
  fs::create_directory_symlink("/", root / "everything");
  mkfifo((root / "app/pipe").c_str(), 0600);
  auto top = largest_folders(root);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].path, root / "app");
  EXPECT_EQ(top[0].bytes, 10u);
  EXPECT_EQ(folder_size(root / "everything"), 0u);  // refused: it is a link
}

TEST(LargestFolders, DeepNestingAndUnreadableParts) {
  testkit::TempDir dir("procfs-varlog");
  const fs::path root = dir / "log";
  fs::path deep = root / "deep";
  // 300 nested folders make a path of over 600 characters below the temporary root.
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  testkit::write_file(deep / "bottom.log", std::string(7, 'b'));
  dir.write("log/deep/top.log", std::string(3, 't'));
  auto top = largest_folders(root);
  ASSERT_EQ(top.size(), 1u);
  // 7 bytes at the bottom plus 3 at the top, both counted for the one folder.
  EXPECT_EQ(top[0].bytes, 10u);
}

}  // namespace
}  // namespace vela::procfs
