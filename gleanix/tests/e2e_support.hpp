#pragma once
// Reading gleanix's bundles back with the system's tar, for the end-to-end tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/process.hpp"

namespace gleanix_e2e {

namespace fs = std::filesystem;

// The .tar.gz files of a folder, sorted by name.
inline std::vector<fs::path> archivesIn(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().string().ends_with(".tar.gz")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Entry names of an archive, sorted.
inline std::vector<std::string> listing(const fs::path& archive) {
  auto r = testkit::run({"/bin/tar", "-tzf", archive.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto names = testkit::lines(r.out);
  std::sort(names.begin(), names.end());
  return names;
}

// One entry's content.
inline std::string member(const fs::path& archive, const std::string& name) {
  return testkit::run({"/bin/tar", "-xzOf", archive.string(), name}).out;
}

}  // namespace gleanix_e2e
