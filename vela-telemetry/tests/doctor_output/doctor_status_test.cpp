/*
 * Tests save_doctor_status, which writes a status text to the log folder's
 * doctor/<name>_status.json. A later save replaces the file, the files are readable by group and
 * others, no temporary file remains, and a missing log folder gets nothing written. A file, a link
 * or a folder in the way throws runtime_error naming the target, and an empty name or one with a
 * path part throws invalid_argument.
 */
#include "utils/doctor_status.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;

TEST(DoctorStatus, WritesReplacesAndLeavesNoTemporaryFile) {
  testkit::TempDir dir;
  save_doctor_status("{\"status\": \"NOK\"}", "network", dir.path());
  save_doctor_status("{\"status\": \"OK\"}", "network", dir.path());
  save_doctor_status("[]", "service", dir.path());
  EXPECT_EQ(testkit::read_file(dir / "doctor/network_status.json"), "{\"status\": \"OK\"}");
  EXPECT_EQ(testkit::read_file(dir / "doctor/service_status.json"), "[]");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "doctor")) {
    ++files;
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    // 0044 masks the group-read and other-read bits; both must be set.
    EXPECT_EQ(st.st_mode & 0044, 0044u) << entry.path() << ": other tools read it";
  }
  // Exactly two files: replacing the network status left nothing else behind.
  EXPECT_EQ(files, 2u);
}

TEST(DoctorStatus, MissingLogFolderWritesNothing) {
  testkit::TempDir dir;
  EXPECT_NO_THROW(save_doctor_status("{}", "metering", dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(DoctorStatus, ErrorsNameTheFile) {
  testkit::TempDir dir;
  testkit::TempDir elsewhere;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
  };
  const Case cases[] = {
      {"a file where the doctor folder goes", [](const fs::path& log) { testkit::write_file(log / "doctor", "x"); }},
      {"a link in place of the doctor folder",
       [&](const fs::path& log) { fs::create_directory_symlink(elsewhere.path(), log / "doctor"); }},
      {"a folder in place of the status file",
       [](const fs::path& log) { fs::create_directories(log / "doctor/network_status.json/x"); }},
  };
  for (const auto& c : cases) {
    testkit::TempDir log;
    c.prepare(log.path());
    try {
      save_doctor_status("{}", "network", log.path());
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      // rfind(text, 0) == 0 means the message starts with "Cannot write <path>: ".
      EXPECT_EQ(std::string(e.what()).rfind("Cannot write " + (log / "doctor/network_status.json").string() + ": ", 0),
                0u)
          << c.name << ": " << e.what();
    }
    // Nothing may be written through the link into the other folder, and the other cases must not
    // touch it either.
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << c.name;
  }
  EXPECT_THROW(save_doctor_status("{}", "../x", dir.path()), std::invalid_argument);
  EXPECT_THROW(save_doctor_status("{}", "", dir.path()), std::invalid_argument);
}

}  // namespace
}  // namespace vela::utils
