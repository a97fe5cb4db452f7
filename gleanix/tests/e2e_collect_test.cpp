// The built gleanix end to end: archives named after their workspaces in the output folder,
// read back with tar and gzip, with redacted files and both metadata files.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using gleanix_e2e::archivesIn;
using gleanix_e2e::listing;
using gleanix_e2e::member;

namespace {

// Builds the host part expected in archive names. The buffer is zeroed and gethostname may fill at
// most 255 bytes, so the last byte always stays a terminator. Every dot then becomes a dash, so
// "node1.lab" is expected as "node1-lab".
std::string hostPart() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string h = name;
  std::replace(h.begin(), h.end(), '.', '-');
  return h;
}


// Two labels give two workspaces and two archives. The app files get both rules. The second rule
// has no replacement and is expected to write "[REDACTED]". The sys file has skipAnonymization and
// must come out unchanged.
TEST(CollectEndToEnd, ArchivesEachLabelsWorkspaceWithRedactedFilesAndMetadata) {
  testkit::TempDir dir;
  // No rule matches the IP address, so it stays as it is. The 16-digit card number fits the second
  // rule's 13 to 16 digits.
  dir.write("logs/app/app.log", "login alice@example.org from 192.168.10.20\ncard 4111111111111111\n");
  // A hidden file still matches "*.log" and is collected and redacted like any other.
  dir.write("logs/app/.hidden.log", "x@y.z\n");
  dir.write("logs/sys/syslog", "kernel: ok alice@example.org\n");
  // The config sits in conf/, so ${configFileFolderParent} is the temp folder and "logs/..."
  // resolves below it. The expected metadata path dir/logs/sys/syslog bears this out.
  auto config = dir.write("conf/collector.yaml", R"(collector:
  outputLocation: out
  fileRelativePrefix: "${configFileFolderParent}"
  useFullPath: false
  additionalWorkspaceMetadata:
    cluster: {name: demo, nodes: 3}
  files:
    - label: app
      path: logs/app/*.log
    - label: sys
      path: logs/sys/*
      skipAnonymization: true
  rules:
    - pattern: '[\w.+-]+@[\w-]+(\.[\w-]+)+'
      replacement: '<email>'
    - pattern: '\b\d{13,16}\b'
      labels: [app]
)");
  // The working folder is the temp folder, so "out" ends up as dir/out, where the archives are
  // looked for.
  auto r = testkit::run({testkit::bin("gleanix").string(), "collect", "--config", config.string()},
                        {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto out = testkit::lines(r.out);
  // On success standard output holds exactly the start line and the result line.
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0], "Starting file collection.");
  EXPECT_TRUE(out[1].starts_with("SUCCESS - Execution time: ")) << out[1];

  // One workspace per label (no size limit), named <timestamp>-<host>-<index>.
  auto archives = archivesIn(dir / "out");
  ASSERT_EQ(archives.size(), 2u);
  // The pattern expects seven two-digit-style stamp groups, the last one six digits, then the host
  // part and a workspace index of 0 or 1, e.g. "<stamp>-node1-lab-0.tar.gz".
  const std::regex name("\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{6}-" + hostPart() + "-([01])\\.tar\\.gz");
  std::smatch m;
  std::string first = archives[0].filename().string();
  ASSERT_TRUE(std::regex_match(first, m, name)) << first;
  // The archives share the time stamp and host, so sorting by name orders them by index, and the
  // first must be index 0.
  EXPECT_EQ(m[1], "0");
  // The working copies under out/tmp must be gone once the run ends.
  EXPECT_FALSE(fs::exists(dir / "out/tmp"));

  for (const auto& a : archives) {
    // Each archive must start with the same fixed ten header bytes, and gzip -t must accept the
    // whole file.
    EXPECT_EQ(testkit::read_file(a).substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    EXPECT_EQ(testkit::run({"/bin/gzip", "-t", a.string()}).exit_code, 0);
  }
  // Index 0 holds the app label and index 1 holds sys, the order of the config's file entries.
  const auto& app = archives[0];
  const auto& sys = archives[1];
  // Both metadata files sit at the archive root, beside the label folder.
  EXPECT_EQ(listing(app), (std::vector<std::string>{"app/.hidden.log", "app/app.log", "bundle-info.json",
                                                    "gleanix-metadata.json"}));
  EXPECT_EQ(member(app, "app/app.log"), "login <email> from 192.168.10.20\ncard [REDACTED]\n");
  EXPECT_EQ(member(app, "app/.hidden.log"), "<email>\n");
  EXPECT_EQ(member(sys, "sys/syslog"), "kernel: ok alice@example.org\n");
  // bundle-info.json carries additionalWorkspaceMetadata, in this exact indentation, without
  // trailing newline.
  EXPECT_EQ(member(sys, "bundle-info.json"), "{\n  \"cluster\": {\n   \"name\": \"demo\",\n   \"nodes\": 3\n  }\n }");
  std::string ws1 = sys.filename().string();
  // Dropping the 7 characters of ".tar.gz" leaves the workspace name that the metadata must
  // repeat.
  ws1.resize(ws1.size() - 7);
  // Each result records the absolute source path, the label and "OK".
  EXPECT_EQ(member(sys, "gleanix-metadata.json"),
            "{\n  \"results\": [\n   {\n    \"file\": \"" + (dir / "logs/sys/syslog").string() +
                "\",\n    \"label\": \"sys\",\n    \"result\": \"OK\"\n   }\n  ],\n  \"workspace\": \"" + ws1 + "\"\n }");
}

// Any config that cannot be read must end with status 1, exactly one stdout line, and no output
// folder.
TEST(CollectEndToEnd, ConfigurationThatCannotBeReadIsOneLineAndStatusOne) {
  testkit::TempDir dir;
  fs::create_directories(dir / "folder.yaml");
  // These bytes are not valid text. That case only checks the exit status and the line count,
  // because its expected line is empty.
  dir.write("binary.yaml", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\x1b[2J\x01\xff", 16));
  dir.write("locked.yaml", "collector:\n  outputLocation: out\n");
  fs::permissions(dir / "locked.yaml", fs::perms::owner_read | fs::perms::owner_write);
  // The temp folder is opened to all users so the switched-down user can still reach the locked
  // file.
  fs::permissions(dir.path(), fs::perms::all);
  struct Case {
    const char* name;
    std::vector<std::string> prefix;  // how the collector is started
    std::string config;
    std::string expected;  // the one line on standard output
  };
  std::vector<Case> cases = {
      {"a folder", {}, "folder.yaml", "read " + (dir / "folder.yaml").string() + ": is a directory"},
      {"not text", {}, "binary.yaml", ""},
  };
  // Only root can start the collector as another user through setpriv. For that user, the
  // owner-only locked.yaml cannot be opened.
  if (::geteuid() == 0)
    cases.push_back({"unreadable", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                     "locked.yaml", "open " + (dir / "locked.yaml").string() + ": permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto argv = c.prefix;
    for (const char* a : {"collect", "--config"}) argv.push_back(a);
    // The binary goes in before the last two words, after any prefix, e.g. setpriv ... gleanix
    // collect --config path.
    argv.insert(argv.end() - 2, testkit::bin("gleanix").string());
    argv.push_back((dir / c.config).string());
    auto r = testkit::run(argv, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto out = testkit::lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    if (!c.expected.empty()) {
      EXPECT_EQ(out[0], c.expected);
    }
    // The config failure has to come before anything is created on disk.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

}  // namespace
