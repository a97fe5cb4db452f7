// The built gleanix end to end, in runs that need root: per-file faults (a folder, a file
// unreadable to the user running the collector, a full disk) as "ERROR" results, and a disk too
// full for the archive failing the run with nothing half-written.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testkit/mount_ns.hpp"
#include "e2e_support.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using gleanix_e2e::archivesIn;
using gleanix_e2e::listing;
using gleanix_e2e::member;

namespace {


// "file: result" of each entry of a results file, sorted.
std::vector<std::string> resultLines(const std::string& metadata) {
  std::vector<std::string> out;
  const auto doc = nlohmann::json::parse(metadata);
  for (const auto& r : doc["results"])
    out.push_back(r["file"].get<std::string>() + ": " + r["result"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

std::string noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Every folder on the way readable and writable by anyone, for runs as an unprivileged user.
void openUp(const fs::path& p) {
  fs::permissions(p, fs::perms::all);
  for (const auto& e : fs::recursive_directory_iterator(p))
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::owner_all | fs::perms::others_read);
}

TEST(CollectEndToEnd, FolderAndUnreadableFileBecomeErrorResults) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the collector as another user";
  testkit::TempDir dir;
  dir.write("logs/ok.log", "fine\n");
  dir.write("logs/locked.log", "secret\n");
  fs::create_directories(dir / "logs/folder.log");
  auto config = dir.write("collector.yaml", "collector:\n  outputLocation: " + (dir / "out").string() +
                                                "\n  files:\n    - label: app\n      path: " +
                                                (dir / "logs/*.log").string() + "\n");
  fs::create_directories(dir / "out");
  openUp(dir.path());
  fs::permissions(dir / "logs/locked.log", fs::perms::owner_read | fs::perms::owner_write);
  auto r = testkit::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         testkit::bin("gleanix").string(), "collect", "--config", config.string()},
                        {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto archives = archivesIn(dir / "out");
  ASSERT_EQ(archives.size(), 1u);
  auto meta = resultLines(member(archives[0], "gleanix-metadata.json"));
  const std::string logs = (dir / "logs").string();
  EXPECT_EQ(meta, (std::vector<std::string>{
                      logs + "/folder.log: ERROR " + logs + "/folder.log - " + logs + "/folder.log is not a regular file",
                      logs + "/locked.log: ERROR " + logs + "/locked.log - open " + logs + "/locked.log: permission denied",
                      logs + "/ok.log: OK"}));
  EXPECT_EQ(member(archives[0], "app" + logs + "/ok.log"), "fine\n");
}

TEST(CollectEndToEnd, DiskFillingUpDuringTheRun) {
  TESTKIT_REQUIRE_MOUNT_NS();
  struct Case {
    const char* name;
    const char* tmpfsBelowDir;  // where the small file system is mounted
    bool runSucceeds;
    size_t sizes[3];  // of three incompressible files, against a 512 KiB file system
  };
  // 1: only the workspace folders are short of space: a file that does not fit becomes that
  //    file's error, the rest is archived. 2: the output folder itself is full: the archive
  //    cannot be written, the run fails and leaves no archive.
  const std::vector<Case> cases = {{"workspace full", "out/tmp", true, {200 * 1024, 400 * 1024, 100}},
                                   {"output full", "out", false, {150 * 1024, 150 * 1024, 150 * 1024}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    dir.write("logs/a.log", noise(c.sizes[0], 1));
    dir.write("logs/b.log", noise(c.sizes[1], 2));
    dir.write("logs/c.log", noise(c.sizes[2], 3));
    fs::create_directories(dir / c.tmpfsBelowDir);
    auto config = dir.write("collector.yaml", "collector:\n  outputLocation: " + (dir / "out").string() +
                                                  "\n  requiredDiskSpaceRatio: 0.0\n  files:\n    - label: app\n"
                                                  "      useFullPath: false\n      path: " +
                                                  (dir / "logs/*.log").string() + "\n");
    testkit::MountPlan plan;
    plan.tmpfs = {dir / c.tmpfsBelowDir};
    plan.tmpfs_options = "mode=0755,size=512k";
    // The small file system lives only in the child's namespace: list the output folder there.
    auto r = testkit::run_in_mount_ns(
        {"/bin/sh", "-c", "\"$0\" collect --config \"$1\"; rc=$?; echo LISTING; ls -A \"$2\"; exit $rc",
         testkit::bin("gleanix").string(), config.string(), (dir / "out").string()},
        plan, {.cwd = dir.path()});
    ASSERT_EQ(r.signal, 0);
    auto lines = testkit::lines(r.out);
    auto listingAt = std::find(lines.begin(), lines.end(), "LISTING");
    ASSERT_NE(listingAt, lines.end()) << r.out << r.err;
    std::vector<std::string> files(listingAt + 1, lines.end());
    std::erase(files, "tmp");  // a mount point outlives the clean-up of the folder it sits in
    if (c.runSucceeds) {
      ASSERT_EQ(r.exit_code, 0) << r.out;
      ASSERT_EQ(files.size(), 1u) << r.out;
      auto archive = dir / "out" / files[0];
      EXPECT_EQ(listing(archive), (std::vector<std::string>{"app/a.log", "app/c.log", "bundle-info.json",
                                                            "gleanix-metadata.json"}));
      auto meta = member(archive, "gleanix-metadata.json");
      EXPECT_NE(meta.find("b.log: no space left on device"), std::string::npos) << meta;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      ASSERT_GE(lines.size(), 3u);
      EXPECT_TRUE(lines[1].starts_with("FAILED - Execution time: ")) << r.out;
      EXPECT_NE(lines[2].find("no space left on device"), std::string::npos) << r.out;
      EXPECT_TRUE(files.empty()) << r.out;  // neither an archive nor its partial temporary file
    }
  }
}

}  // namespace
