/*
 * Runs run_fallback end to end on configurations written as YAML under a "collector:" key. A run
 * finds files per label by glob and copies them below outputLocation/tmp into a workspace named by
 * time and host. There it redacts lines with regular-expression rules, which apply to every label
 * or only to the labels they list, and writes gleanix-metadata.json plus an optional extra
 * metadata file; it then archives each workspace and removes tmp. Hook scripts, size cuts,
 * splitting by size and forwarding of redacted lines are checked too, as is CollectedFilesHolder,
 * which does the finding and time filtering.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "forward_receiver.hpp"
#include "gleanix/collected_files.hpp"
#include "gleanix/launcher.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/exit_request.hpp"

namespace fs = std::filesystem;
using vela::gleanix::CollectedFilesHolder;
using vela::gleanix::FallbackOptions;
using vela::gleanix::parse_yaml_text;
using vela::gleanix::run_fallback;
using vela::gleanix::Value;

namespace {

// A fixed host name makes archive names predictable; SUBSTITUTION_SCRIPT, set at build time, is
// the script used when the configuration asks for script-based redaction.
FallbackOptions options() {
  FallbackOptions o;
  o.host_name = [] { return std::string("node1.example.com"); };
  o.substitution_script = SUBSTITUTION_SCRIPT;
  return o;
}

// The text is placed under "collector:", so every line a caller passes must be indented two
// spaces; the result is run_fallback's, false when nothing was gathered.
bool collect(const std::string& collector_yaml, const std::vector<std::string>& labels = {},
             std::optional<double> start = std::nullopt, std::optional<double> end = std::nullopt) {
  Value doc = parse_yaml_text("collector:\n" + collector_yaml);
  return run_fallback(doc.at("collector"), labels, start, end, options());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Unpacks an archive with the system's tar or unzip into `into`.
void unpack(const fs::path& archive, const fs::path& into) {
  fs::create_directories(into);
  // Anything not ending in .zip goes to tar -xf, which detects gzip or bzip2 compression by
  // itself.
  auto r = archive.extension() == ".zip" ? testkit::run({"/usr/bin/unzip", "-q", archive.string(), "-d", into.string()})
                                         : testkit::run({"/usr/bin/tar", "-xf", archive.string(), "-C", into.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void set_mtime(const fs::path& p, time_t seconds) {
  // Access and modification times are both set; flags 0 follows a symbolic link.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A single-quoted YAML scalar keeps backslashes and spaces literal; a path containing a quote mark
// would end it early.
std::string yaml_quote(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TEST(Fallback, CollectsRedactsDescribesAndArchivesOneWorkspace) {
  testkit::TempDir t;
  // The trailing spaces after "ok" are gone in the copy checked below.
  auto hdfs = t.write("logs/hdfs/namenode.log", "user=alice ok   \nuser=bob\n");
  t.write("logs/hdfs/datanode.log", "token=abc\n");
  auto app = t.write("logs/app/app.log", "user=carol token=xyz\n");
  const fs::path out = t / "out";
  // The user rule applies only to Hdfs-Logs and the token rule to every label; the app entry drops
  // the source path and puts its files under pre/app.
  ASSERT_TRUE(collect(R"(
  outputLocation: )" + yaml_quote(out) + R"(
  compressFormat: gztar
  logProcessorWorkers: 2
  workspaceMetadataExtraFields: {clusterName: "c\u00e9", extra: "x"}
  additionalWorkspaceMetadata:
    bundle: "${workspaceFolder}/x"
    index: "n${workspaceIndex}"
    nested: {list: ["${workspaceIndex}", 3]}
  rules:
    - {pattern: 'user=(\w+)', replacement: 'user=<\1>', labels: [Hdfs-Logs]}
    - {pattern: 'token=\w+', replacement: 'token=***'}
  files:
    - {label: Hdfs-Logs, path: )" + yaml_quote(t / "logs/hdfs/*.log") + R"(}
    - {label: app, path: )" + yaml_quote(t / "logs/app/*.log") + R"(, useFullPath: false, folderPrefix: pre}
)"));
  auto produced = names_in(out);
  ASSERT_EQ(produced.size(), 1u) << "only the archive stays; tmp is removed";
  const std::string archive = produced[0];
  std::smatch m;
  // Time down to microseconds, then the host name with dots turned into dashes.
  ASSERT_TRUE(std::regex_match(archive, m, std::regex(R"((\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{6}-node1-example-com)\.tar\.gz)")))
      << archive;
  const std::string base = m[1];
  unpack(out / archive, t / "x");
  const fs::path ws = t / "x" / base;
  // The metadata records the workspace path under out/tmp as it was during the run, although tmp
  // is gone afterwards.
  const std::string ws_folder = (out / "tmp" / base).string();

  // relative_path drops the leading "/", so with full paths on, the source's absolute path is
  // rebuilt below the lower-cased label folder.
  EXPECT_EQ(testkit::read_file(ws / "hdfs-logs" / hdfs.relative_path()), "user=<alice> ok\nuser=<bob>\n");
  EXPECT_EQ(testkit::read_file(ws / "hdfs-logs" / (t / "logs/hdfs/datanode.log").relative_path()), "token=***\n");
  // Only the global token rule reaches app; the user rule is limited to Hdfs-Logs.
  EXPECT_EQ(testkit::read_file(ws / "pre/app/app.log"), "user=carol token=***\n");
  // Keys sorted, four-space indent, non-ASCII escaped; the extra fields sit beside the labels,
  // results, workspaceFolder and workspaceIndex that the run adds.
  EXPECT_EQ(testkit::read_file(ws / "gleanix-metadata.json"),
            "{\n"
            "    \"clusterName\": \"c\\u00e9\",\n"
            "    \"extra\": \"x\",\n"
            "    \"labels\": [\n"
            "        \"Hdfs-Logs\",\n"
            "        \"app\"\n"
            "    ],\n"
            "    \"results\": {\n"
            "        \"Hdfs-Logs\": \"OK\",\n"
            "        \"app\": \"OK\"\n"
            "    },\n"
            "    \"workspaceFolder\": \"" + ws_folder + "\",\n"
            "    \"workspaceIndex\": 0\n"
            "}");
  // ${workspaceFolder} and ${workspaceIndex} are replaced inside text at any depth, the index as
  // text ("n0", "0"), while the number 3 is left alone.
  EXPECT_EQ(testkit::read_file(ws / "bundle-info.json"),
            "{\n"
            "    \"bundle\": \"" + ws_folder + "/x\",\n"
            "    \"index\": \"n0\",\n"
            "    \"nested\": {\n"
            "        \"list\": [\n"
            "            \"0\",\n"
            "            3\n"
            "        ]\n"
            "    }\n"
            "}");
  EXPECT_EQ(testkit::read_file(app), "user=carol token=xyz\n") << "sources are never touched";
}

// Each file is 11 bytes. A new workspace starts once the current one holds at least the limit, and
// an empty one always takes the next label: with 15, a gives 11, below 15, so b joins to make 22
// and c starts a second; with 0 every label is alone. Without a limit there is one archive with no
// index in its name.
TEST(Fallback, WorkspacePlanFollowsTheLimit) {
  struct Case {
    std::string limit_line;
    std::vector<std::string> suffixes;  // archive names after the base name
    std::vector<std::vector<std::string>> labels_per_archive;
  } cases[] = {
      {"", {".zip"}, {{"a", "b", "c"}}},
      {"  workspaceLimitBytes: 0\n", {"-0.zip", "-1.zip", "-2.zip"}, {{"a"}, {"b"}, {"c"}}},
      {"  workspaceLimitBytes: 15\n", {"-0.zip", "-1.zip"}, {{"a", "b"}, {"c"}}},
      {"  workspaceLimitBytes: 1000\n", {"-0.zip"}, {{"a", "b", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit_line);
    testkit::TempDir t;
    for (const char* l : {"a", "b", "c"}) t.write(std::string("logs/") + l + ".log", "0123456789\n");  // 11 bytes each
    const fs::path out = t / "out";
    std::string files;
    for (const char* l : {"a", "b", "c"})
      files += std::string("    - {label: ") + l + ", path: " + yaml_quote(t / "logs" / (std::string(l) + ".log")) + "}\n";
    ASSERT_TRUE(collect("  outputLocation: " + yaml_quote(out) + "\n" + c.limit_line + "  files:\n" + files));
    auto archives = names_in(out);
    ASSERT_EQ(archives.size(), c.suffixes.size());
    // The shared base name is the first archive's name without its expected suffix.
    const std::string base = archives[0].substr(0, archives[0].size() - c.suffixes[0].size());
    for (size_t i = 0; i < archives.size(); ++i) {
      EXPECT_EQ(archives[i], base + c.suffixes[i]);
      const fs::path into = t / ("x" + std::to_string(i));
      unpack(out / archives[i], into);
      // Dropping ".zip" gives the top folder inside the archive, so the index suffix is part of
      // the workspace folder name.
      std::string member = archives[i].substr(0, archives[i].size() - 4);
      Value meta = Value::parse(testkit::read_file(into / member / "gleanix-metadata.json"));
      EXPECT_EQ(meta["labels"], Value(c.labels_per_archive[i]));
      EXPECT_EQ(meta["workspaceIndex"], static_cast<int>(i));
    }
  }
}

// A requested label that matches no entry leaves only the mandatory one copied, yet results still
// report OK for all three.
TEST(Fallback, RequestedLabelsOnlyChooseWhatIsCopied) {
  testkit::TempDir t;
  t.write("logs/a.log", "a\n");
  t.write("logs/b.log", "b\n");
  t.write("logs/m.log", "m\n");
  const fs::path out = t / "out";
  // With compress and deleteProcessedTempFiles off, the workspace stays in out/tmp for inspection.
  std::string yaml = "  outputLocation: " + yaml_quote(out) + "\n  compress: false\n  deleteProcessedTempFiles: false\n  files:\n" +
                     "    - {label: a, path: " + yaml_quote(t / "logs/a.log") + "}\n" +
                     "    - {label: b, path: " + yaml_quote(t / "logs/b.log") + "}\n" +
                     "    - {label: m, mandatory: true, path: " + yaml_quote(t / "logs/m.log") + "}\n";
  ASSERT_TRUE(collect(yaml, {"nothing-like-this"}));
  auto tmp = names_in(out / "tmp");
  ASSERT_EQ(tmp.size(), 1u);
  const fs::path ws = out / "tmp" / tmp[0];
  EXPECT_EQ(names_in(ws), (std::vector<std::string>{"gleanix-metadata.json", "m"}));
  Value meta = Value::parse(testkit::read_file(ws / "gleanix-metadata.json"));
  EXPECT_EQ(meta["results"], Value::parse(R"({"a":"OK","b":"OK","m":"OK"})"));
}

TEST(Fallback, LargeFilesAreCutToTheirLastLines) {
  testkit::TempDir t;
  std::string big;
  // Lines are added until the text is just over 1048576 bytes.
  for (int i = 0; big.size() <= 1048576; ++i) big += "line " + std::to_string(i) + "\n";
  // 1048575 characters plus the newline make exactly 1048576 bytes, the 1 MB limit.
  std::string exact(1048576 - 1, 'x');
  exact += "\n";
  t.write("logs/big.log", big);
  t.write("logs/exact.log", exact);
  const fs::path out = t / "out";
  ASSERT_TRUE(collect("  outputLocation: " + yaml_quote(out) + R"(
  fileSizeLimitInMB: 1
  numberOfLinesToKeepOnLimit: 3
  compress: false
  deleteProcessedTempFiles: false
  files:
    - {label: l, useFullPath: false, path: )" + yaml_quote(t / "logs/*.log") + "}\n"));
  const fs::path ws = out / "tmp" / names_in(out / "tmp")[0];
  auto all = testkit::lines(big);
  // A file over the limit keeps only its last three lines.
  EXPECT_EQ(testkit::read_file(ws / "l/big.log"), all[all.size() - 3] + "\n" + all[all.size() - 2] + "\n" + all.back() + "\n");
  EXPECT_EQ(testkit::read_file(ws / "l/exact.log"), exact) << "exactly at the limit: copied whole";
}

// c holds bytes that are not UTF-8 and b has a rule whose pattern cannot compile, so both end as
// ERROR, while a is redacted and reported OK.
TEST(Fallback, OneBadLabelIsAnErrorTheOthersGoOn) {
  testkit::TempDir t;
  t.write("logs/a.log", "secret\n");
  t.write("logs/b.log", "secret\n");
  t.write("logs/c.log", "\xff\xfe not text\n");
  const fs::path out = t / "out";
  ASSERT_TRUE(collect("  outputLocation: " + yaml_quote(out) + R"(
  compress: false
  deleteProcessedTempFiles: false
  rules:
    - {pattern: secret, replacement: '***'}
    - {pattern: '(broken', replacement: x, labels: [b]}
  files:
    - {label: a, useFullPath: false, path: )" + yaml_quote(t / "logs/a.log") + R"(}
    - {label: b, useFullPath: false, path: )" + yaml_quote(t / "logs/b.log") + R"(}
    - {label: c, useFullPath: false, path: )" + yaml_quote(t / "logs/c.log") + "}\n"));
  const fs::path ws = out / "tmp" / names_in(out / "tmp")[0];
  Value meta = Value::parse(testkit::read_file(ws / "gleanix-metadata.json"));
  EXPECT_EQ(meta["results"], Value::parse(R"({"a":"OK","b":"ERROR","c":"ERROR"})"));
  EXPECT_EQ(testkit::read_file(ws / "a/a.log"), "***\n");
}

TEST(Fallback, HooksGetTheirArgumentsExactlyWithoutAShell) {
  testkit::TempDir t;
  auto record = t / "calls.txt";
  // One script under four link names: it appends the name it was called by, then each argument in
  // brackets, to calls.txt.
  auto hook = t.write("hook.sh", "#!/bin/sh\n{ echo \"$(basename \"$0\")\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '" +
                                     record.string() + "'\n");
  ::chmod(hook.c_str(), 0755);
  for (const char* name : {"pre", "file", "folder", "output"}) fs::create_symlink(hook, t / name);
  // A folder name that a shell would run commands from.
  const fs::path out = t / "out $(touch pwned); x";
  t.write("logs/a.log", "a\n");
  ASSERT_TRUE(collect("  outputLocation: " + yaml_quote(out) + "\n  compressFormat: tar\n  preProcessScript: " +
                      yaml_quote(t / "pre") + "\n  processFileScript: " + yaml_quote(t / "file") +
                      "\n  processFilesFolderScript: " + yaml_quote(t / "folder") + "\n  outputScript: " +
                      yaml_quote(t / "output") + "\n  deleteCompressedFile: true\n  files:\n    - {label: Lbl, useFullPath: false, path: " +
                      yaml_quote(t / "logs/a.log") + "}\n"));
  // The touch inside the folder name never ran, neither relative to the test folder nor to the
  // working folder, so no hook or path went through a shell.
  EXPECT_FALSE(fs::exists(t / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_TRUE(names_in(out).empty()) << "archive deleted after the output script";
  auto calls = testkit::lines(testkit::read_file(record));
  // Nine lines: one name line per hook call, plus one argument each for pre, folder and output and
  // two for the file hook.
  ASSERT_EQ(calls.size(), 9u) << testkit::read_file(record);
  // The workspace path is read from the pre hook's bracketed argument.
  std::string ws = calls[1].substr(1, calls[1].size() - 2);
  EXPECT_EQ(fs::path(ws).parent_path(), fs::absolute(out) / "tmp");
  // The file hook gets the copy's path under the lower-cased label folder and the label as
  // written; the output hook gets the archive beside tmp, which deleteCompressedFile then removes.
  EXPECT_EQ(calls, (std::vector<std::string>{"pre", "[" + ws + "]", "file", "[" + ws + "/lbl/a.log]", "[Lbl]", "folder",
                                             "[" + ws + "]", "output",
                                             "[" + (out / fs::path(ws).filename()).string() + ".tar]"}));
}

// Each broken configuration raises std::runtime_error with a message naming the offending key.
TEST(Fallback, BadConfigurationEndsTheRun) {
  testkit::TempDir t;
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"  files: []\n", "'outputLocation' is required"},
      {"  outputLocation: " + yaml_quote(t / "out") + "\n", "'files' is required"},
      {"  outputLocation: " + yaml_quote(t / "out") + "\n  files: {a: 1}\n", "'files' must be a list"},
      {"  outputLocation: " + yaml_quote(t / "out") + "\n  workspaceLimitBytes: lots\n  files: []\n", "'workspaceLimitBytes'"},
  };
  for (const auto& c : cases) {
    try {
      collect(c.yaml);
      ADD_FAILURE() << "no error for " << c.yaml;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A ratio of 1e18 cannot be met, so the run ends through ExitRequest with code 1.
TEST(Fallback, NotEnoughDiskSpaceEndsWithStatusOne) {
  testkit::TempDir t;
  t.write("logs/a.log", "a\n");
  try {
    collect("  outputLocation: " + yaml_quote(t / "out") + "\n  requiredDiskSpaceRatio: 1.0e18\n  files:\n    - {label: a, path: " +
            yaml_quote(t / "logs/a.log") + "}\n");
    FAIL() << "disk check passed";
  } catch (const vela::utils::ExitRequest& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_FALSE(fs::exists(t / "out/tmp")) << "the run's own workspace folder is removed again";
}

// A glob that matches nothing makes the run return false without throwing.
TEST(Fallback, NothingGatheredIsNotAnError) {
  testkit::TempDir t;
  EXPECT_FALSE(collect("  outputLocation: " + yaml_quote(t / "out") + "\n  files:\n    - {label: a, path: " +
                       yaml_quote(t / "none/*.log") + "}\n"));
}

// Four labels of 1000 lines each, handled by four workers, must arrive as 4000 events tagged with
// the configured tag, a dot and the label.
TEST(Fallback, ForwardsEveryLineOfEveryLabel) {
  testkit::TempDir t;
  ForwardReceiver receiver;
  std::string files;
  for (int l = 0; l < 4; ++l) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content += "password=" + std::to_string(i) + "\n";
    t.write("logs/" + std::to_string(l) + ".log", content);
    files += "    - {label: L" + std::to_string(l) + ", path: " + yaml_quote(t / "logs" / (std::to_string(l) + ".log")) + "}\n";
  }
  ASSERT_TRUE(collect("  outputLocation: " + yaml_quote(t / "out") + "\n  logProcessorWorkers: 4\n" +
                      "  rules: [{pattern: 'password=\\d+', replacement: 'password=?'}]\n" +
                      "  fluentProcessor: {host: 127.0.0.1, port: " + std::to_string(receiver.port()) +
                      ", tag: bundle, includeTime: true}\n  files:\n" + files));
  auto got = receiver.wait_for(4000);
  ASSERT_EQ(got.size(), 4000u);
  std::map<std::string, int> per_tag;
  for (const auto& e : got) {
    // Each record's message is the redacted line, newline included.
    EXPECT_EQ(e.record["message"], "password=?\n") << "the redacted copy is forwarded";
    // includeTime gives every event a time.
    EXPECT_TRUE(e.event_time);
    ++per_tag[e.tag];
  }
  EXPECT_EQ(per_tag, (std::map<std::string, int>{{"bundle.L0", 1000}, {"bundle.L1", 1000}, {"bundle.L2", 1000}, {"bundle.L3", 1000}}));
}

// With sorting on, "**" searches every depth, names starting with a dot are skipped as files and
// as folders, excludes drop skip.log, and the rest come oldest first by modification time (1000,
// 2000, 3000).
TEST(Gathering, RecursiveSearchSortsByModificationTime) {
  testkit::TempDir t;
  set_mtime(t.write("logs/new.log", "n"), 3000);
  set_mtime(t.write("logs/sub/deep/old.log", "o"), 1000);
  set_mtime(t.write("logs/sub/mid.log", "m"), 2000);
  t.write("logs/.hidden.log", "h");
  t.write("logs/.dot/inside.log", "d");
  set_mtime(t.write("logs/sub/skip.log", "s"), 1500);
  const std::string root = (t / "logs").string();
  Value entry = {{"label", "x"}, {"path", root + "/**/*.log"}, {"excludes", {root + "/sub/skip.log"}}};

  CollectedFilesHolder sorted(entry, std::nullopt, std::nullopt, true);
  std::vector<std::string> got;
  for (const auto& f : sorted.get_files()) got.push_back(f.get_path());
  EXPECT_EQ(got, (std::vector<std::string>{root + "/sub/deep/old.log", root + "/sub/mid.log", root + "/new.log"}));
  // Total size is the sum of the kept files, one byte each.
  EXPECT_EQ(sorted.get_total_size(), 3u);

  // Without sorting "**" is a plain wildcard: one folder level only.
  CollectedFilesHolder plain(entry, std::nullopt, std::nullopt, false);
  got.clear();
  for (const auto& f : plain.get_files()) got.push_back(f.get_path());
  EXPECT_EQ(got, std::vector<std::string>{root + "/sub/mid.log"});
}

// Bounds are in milliseconds against modification times in seconds: b at 2000 s is 2000000 ms.
// Both bounds are inclusive and 0 means no bound; with both at 2000000.5, b's 2000000 falls before
// the start and nothing is kept.
TEST(Gathering, TimeWindow) {
  testkit::TempDir t;
  set_mtime(t.write("logs/a.log", "a"), 1000);
  set_mtime(t.write("logs/b.log", "b"), 2000);
  set_mtime(t.write("logs/c.log", "c"), 3000);
  Value entry = {{"label", "x"}, {"path", (t / "logs/*.log").string()}};
  struct Case {
    std::optional<double> start, end;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, {"a.log", "b.log", "c.log"}},
      {0.0, 0.0, {"a.log", "b.log", "c.log"}},
      {2000000.0, std::nullopt, {"b.log", "c.log"}},
      {std::nullopt, 2000000.0, {"a.log", "b.log"}},
      {1500000.0, 2500000.0, {"b.log"}},
      {2000000.5, 2000000.5, {}},
  };
  for (const auto& c : cases) {
    CollectedFilesHolder h(entry, c.start, c.end, true);
    std::vector<std::string> got;
    for (const auto& f : h.get_files()) got.push_back(fs::path(f.get_path()).filename().string());
    EXPECT_EQ(got, c.expected) << c.start.value_or(-1) << " " << c.end.value_or(-1);
  }
}

namespace {

// Every regular file below `root`, relative, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = testkit::read_file(e.path());
  return out;
}

// The only archive in `out`, unpacked below `into`; returns its workspace folder there.
fs::path unpack_only_archive(const fs::path& out, const fs::path& into) {
  auto archives = names_in(out);
  EXPECT_EQ(archives.size(), 1u);
  if (archives.size() != 1) return {};
  unpack(out / archives[0], into);
  auto members = names_in(into);
  EXPECT_EQ(members.size(), 1u);
  return members.empty() ? fs::path() : into / members[0];
}

}  // namespace

// Whatever makes redaction fail for the label bad, its file must stay out of the archive and no
// unredacted secret may appear in any packed file. The causes: a line that is not UTF-8 under a
// global rule, a pattern that cannot compile, a pattern that backtracks past the matcher's limit
// on 20000 a's and a "!", and a bad pattern run through the substitution script.
TEST(Fallback, FileWhoseRedactionFailedNeverReachesTheArchive) {
  struct Case {
    std::string name;
    std::string rule;  // for the label "bad"
    bool script;
    std::string content;
  } cases[] = {
      {"line that is not UTF-8", "{pattern: 'password=\\w+', replacement: 'password=?'}", false,
       "password=hunter2\ncaf\xe9 password=hunter2\n"},
      {"pattern the engine rejects", "{pattern: '(unclosed', replacement: x, labels: [bad]}", false, "password=hunter2\n"},
      {"matcher limit", "{pattern: '(a+)+$', replacement: x, labels: [bad]}", false,
       "password=hunter2\n" + std::string(20000, 'a') + "!\n"},
      {"script ends with an error", "{pattern: '(unclosed', replacement: x, labels: [bad]}", true, "password=hunter2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir t;
    t.write("logs/good.log", "password=hunter2\n");
    t.write("logs/bad.log", c.content);
    const fs::path out = t / "out";
    ASSERT_TRUE(collect("  outputLocation: " + yaml_quote(out) + "\n  compressFormat: tar\n" +
                        (c.script ? "  usePerlScriptForAnonymization: true\n" : "") +
                        "  rules:\n    - {pattern: 'password=\\w+', replacement: 'password=?'}\n    - " + c.rule +
                        "\n  files:\n    - {label: good, useFullPath: false, path: " + yaml_quote(t / "logs/good.log") +
                        "}\n    - {label: bad, useFullPath: false, path: " + yaml_quote(t / "logs/bad.log") + "}\n"));
    const fs::path ws = unpack_only_archive(out, t / "x");
    ASSERT_FALSE(ws.empty());
    Value meta = Value::parse(testkit::read_file(ws / "gleanix-metadata.json"));
    EXPECT_EQ(meta["results"], Value::parse(R"({"bad":"ERROR","good":"OK"})"));
    auto packed = files_below(ws);
    EXPECT_EQ(packed.count("good/good.log"), 1u);
    EXPECT_EQ(packed.count("bad/bad.log"), 0u) << "the unredacted copy was packed";
    for (const auto& [name, content] : packed) EXPECT_EQ(content.find("hunter2"), std::string::npos) << name;
  }
}

// Labels, prefixes and metadata names with ".." are reduced so everything lands in the workspace:
// ../../../../escaped becomes escaped, both metadata names end up at the workspace root, and
// folderPrefix ../../up becomes up, where label b, with compress on, is packed as up/b.tar.
TEST(Fallback, PathsFromTheConfigurationStayInsideTheWorkspace) {
  testkit::TempDir t;
  t.write("logs/a.log", "a\n");
  t.write("logs/b.log", "b\n");
  const fs::path out = t / "deep/out";
  ASSERT_TRUE(collect("  outputLocation: " + yaml_quote(out) + "\n  compressFormat: tar\n" +
                      "  workspaceMetadataFileName: ../../../meta.json\n" +
                      "  additionalWorkspaceMetadataFileName: ../bundle.json\n  additionalWorkspaceMetadata: {k: v}\n" +
                      "  files:\n    - {label: ../../../../escaped, path: " + yaml_quote(t / "logs/a.log") +
                      ", useFullPath: false}\n    - {label: b, folderPrefix: ../../up, compress: true, path: " +
                      yaml_quote(t / "logs/b.log") + "}\n    - {label: '..', compress: true, path: " +
                      yaml_quote(t / "logs/b.log") + ", useFullPath: false}\n"));
  // Outside the output folder only the sources and the unpacked copy below exist.
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"deep", "logs"}));
  EXPECT_EQ(names_in(t / "deep"), std::vector<std::string>{"out"});
  EXPECT_EQ(names_in(t / "logs"), (std::vector<std::string>{"a.log", "b.log"}));
  const fs::path ws = unpack_only_archive(out, t / "x");
  ASSERT_FALSE(ws.empty());
  auto packed = files_below(ws);
  EXPECT_EQ(packed.count("escaped/a.log"), 1u);
  EXPECT_EQ(packed.count("meta.json"), 1u);
  EXPECT_EQ(packed.count("bundle.json"), 1u);
  EXPECT_EQ(packed.count("b.log"), 1u) << "the label '..' has no folder of its own and is not packed apart";
  EXPECT_EQ(packed.count("up/b.tar"), 1u);
}

TEST(Fallback, MetadataFileNameMustNameAFile) {
  testkit::TempDir t;
  t.write("logs/a.log", "a\n");
  // Names with no final file component are refused with std::runtime_error.
  for (const char* name : {"..", "/", "x/.."}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(collect("  outputLocation: " + yaml_quote(t / "out") + "\n  workspaceMetadataFileName: '" + name +
                         "'\n  files:\n    - {label: a, path: " + yaml_quote(t / "logs/a.log") + "}\n"),
                 std::runtime_error);
  }
}

TEST(Fallback, LinkAtTheTemporaryFolderIsRefused) {
  testkit::TempDir t;
  t.write("logs/a.log", "a\n");
  fs::create_directories(t / "out");
  fs::create_directories(t / "elsewhere");
  // out/tmp is a link to another folder; the run must refuse it with and without a workspace
  // limit, name the path in the error and write nothing through it.
  fs::create_directory_symlink(t / "elsewhere", t / "out/tmp");
  for (const char* limit : {"", "  workspaceLimitBytes: 1000\n"}) {
    try {
      collect("  outputLocation: " + yaml_quote(t / "out") + "\n" + limit + "  files:\n    - {label: a, path: " +
              yaml_quote(t / "logs/a.log") + "}\n");
      ADD_FAILURE() << "collected through the link";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find((t / "out/tmp").string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(names_in(t / "elsewhere").empty());
  }
}

TEST(Fallback, BundleIsNotReadableByOtherUsers) {
  testkit::TempDir t;
  auto log = t.write("logs/a.log", "private\n");
  ::chmod(log.c_str(), 0600);
  // Under umask 022 default modes would be 0755 and 0644; the run must still give the output
  // folder 0750 and the archive 0640.
  const mode_t old_umask = ::umask(022);
  for (const char* format : {"zip", "gztar"}) {
    SCOPED_TRACE(format);
    const fs::path out = t / "new" / format / "out";
    ASSERT_TRUE(collect("  outputLocation: " + yaml_quote(out) + "\n  compressFormat: " + format +
                        "\n  files:\n    - {label: a, path: " + yaml_quote(log) + "}\n"));
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    auto archives = names_in(out);
    ASSERT_EQ(archives.size(), 1u);
    ASSERT_EQ(::stat((out / archives[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  ::umask(old_umask);
}

// Zip entries carry the UTF-8 flag, bit 0x800 (2048), only when their name is valid UTF-8; the
// python3 script prints each .log entry's last two path parts in hex, followed by that bit.
TEST(Fallback, ZipMarksOnlyUtf8NamesAsUtf8) {
  testkit::TempDir t;
  t.write("logs/caf\xc3\xa9.log", "utf8\n");
  t.write("logs/caf\xe9.log", "latin1\n");
  const fs::path out = t / "out";
  ASSERT_TRUE(collect("  outputLocation: " + yaml_quote(out) + "\n  files:\n    - {label: a, useFullPath: false, path: " +
                      yaml_quote(t / "logs/*.log") + "}\n"));
  auto archives = names_in(out);
  ASSERT_EQ(archives.size(), 1u);
  // A reader that trusts the UTF-8 mark refuses the whole archive when one marked name is not.
  auto r = testkit::run({"/usr/bin/python3", "-c",
                         "import sys, zipfile\n"
                         "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                         "    if i.filename.endswith('.log'): print('/'.join(i.filename.split('/')[-2:]).encode().hex(), i.flag_bits & 0x800)\n",
                         (out / archives[0]).string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto listed = testkit::lines(r.out);
  std::sort(listed.begin(), listed.end());
  ASSERT_EQ(listed.size(), 2u) << r.out;
  // cp437 is how a reader takes an unmarked name: 0xe9 comes back as U+0398.
  EXPECT_EQ(listed[0], "612f636166c3a92e6c6f67 2048") << "the UTF-8 name keeps the mark";
  EXPECT_EQ(listed[1], "612f636166ce982e6c6f67 0") << "the Latin-1 name is not marked";
}
