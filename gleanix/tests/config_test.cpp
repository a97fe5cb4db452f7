// The configuration loader: defaults, typed keys, wrongly typed keys, placeholders, rules.
#include <gtest/gtest.h>

#include <cmath>

#include "models/models.hpp"
#include "models/paths.hpp"
#include "models/yaml_value.hpp"
#include "testkit/temp_dir.hpp"

namespace gleanix::models {
namespace {

// Parses YAML text as if it were read from `path`, with `exeDir` as the executable's folder. The
// defaults make the config folder /srv/conf/app and its parent /srv/conf, and the executable
// folder /opt/tool/bin with parent /opt/tool, unless a test passes its own.
Result<CollectorConfig> parse(const std::string& yaml, const std::string& path = "/srv/conf/app/c.yaml",
                              const std::string& exeDir = "/opt/tool/bin") {
  return ParseCollectorConfigText(yaml, path, exeDir);
}

// Each of these documents has no usable collector mapping: empty text, a bare key, an empty
// mapping, an unrelated root key, or a null root. Every one must parse without error and produce
// the same defaults.
TEST(ConfigDefaults, EmptyCollectorTakesEveryDefault) {
  // Each literal is copied into a std::string so that it can be streamed in the failure message.
  for (const std::string yaml : {"", "collector:\n", "collector: {}\n", "other: 1\n", "~\n"}) {
    auto config = parse(yaml);
    ASSERT_TRUE(config.ok()) << yaml << ": " << config.error().message;
    const CollectorConfig& c = config.value();
    EXPECT_EQ(c.OutputLocation, "");
    EXPECT_TRUE(c.Files.empty());
    EXPECT_TRUE(c.Rules.empty());
    // 104857600 is 100 * 1024 * 1024, and the anonymisation buffer default of 10485760 two lines
    // down is 10 * 1024 * 1024.
    EXPECT_EQ(c.FileLimitBytes, 104857600);
    EXPECT_EQ(c.NumberOfLinesToKeepOnLimit, 1000000);
    EXPECT_EQ(c.BytesBufferSizeForAnonymiziation, 10485760);
    EXPECT_FALSE(c.FreePageCacheOnStart);
    EXPECT_FALSE(c.FreePageCacheOnFinish);
    EXPECT_EQ(c.WorkspaceLimitBytes, 0);
    EXPECT_EQ(c.WorkspaceWorkers, 1);
    EXPECT_EQ(c.WorkspaceMetadataFileName, "gleanix-metadata.json");
    EXPECT_TRUE(c.WorkspaceMetadataExtraFields.empty());
    // The additional metadata is held as a JSON value that stays null until the key is given.
    EXPECT_TRUE(c.AdditionalWorkspaceMetadata.is_null());
    EXPECT_EQ(c.AdditionalWorkspaceMetadataFileName, "bundle-info.json");
    EXPECT_TRUE(c.IncludeWorkspaceMetadata);
    EXPECT_TRUE(c.Compress);
    EXPECT_EQ(c.CompressFormat, "zip");
    EXPECT_TRUE(c.UseFullPath);
    EXPECT_DOUBLE_EQ(c.RequiredDiskSpaceRatio, 1.0);
    EXPECT_DOUBLE_EQ(c.RequiredFreeMemoryRatio, 1.3);
    EXPECT_TRUE(c.DeleteProcessedTempFiles);
    EXPECT_FALSE(c.DeleteCompressedFile);
    EXPECT_EQ(c.LogProcessorWorkers, 1);
  }
}

// Every key is set to a value that differs from its default, so a key the loader ignored would
// show up as a failed expectation.
TEST(ConfigValues, EveryKeyIsRead) {
  // The document also checks that hex integers (0x1000), capitalised booleans (True) and exponent
  // floats (1.5e0) are accepted.
  auto config = parse(R"(
collector:
  outputLocation: /out
  fileLimitBytes: 0
  numberOfLinesToKeepOnLimit: 3
  bytesBufferSizeForAnonymiziation: 0x1000
  freePageCacheOnStart: true
  freePageCacheOnFinish: True
  workspaceLimitBytes: 500
  workspaceWorkers: 4
  logProcessorWorkers: 2
  workspaceMetadataFileName: meta.json
  workspaceMetadataExtraFields: {site: eu-1, results: "x"}
  additionalWorkspaceMetadata: {b: [1, 2.5, "3", null, true], a: {z: 1}}
  additionalWorkspaceMetadataFileName: b.json
  includeWorkspaceMetadata: false
  compress: false
  compressFormat: gztar
  useFullPath: false
  requiredDiskSpaceRatio: 2.0
  requiredFreeMemoryRatio: 1.5e0
  deleteProcessedTempFiles: false
  deleteCompressedFile: true
  files:
    - label: app
      path: /var/log/app/*.log
      excludes: [/var/log/app/x.log]
      mandatory: true
      compress: true
      compressAllFiles: true
      skipAnonymization: true
      skipLabelFromPath: true
      folderPrefix: pre
    - label: sys
      path: /var/log/syslog
      useFullPath: true
)");
  ASSERT_TRUE(config.ok()) << config.error().message;
  const CollectorConfig& c = config.value();
  EXPECT_EQ(c.OutputLocation, "/out");
  EXPECT_EQ(c.FileLimitBytes, 0);
  EXPECT_EQ(c.NumberOfLinesToKeepOnLimit, 3);
  // 0x1000 read as hex is 4 * 16^2 = 4096.
  EXPECT_EQ(c.BytesBufferSizeForAnonymiziation, 4096);
  EXPECT_TRUE(c.FreePageCacheOnStart);
  EXPECT_TRUE(c.FreePageCacheOnFinish);
  EXPECT_EQ(c.WorkspaceLimitBytes, 500);
  EXPECT_EQ(c.WorkspaceWorkers, 4);
  EXPECT_EQ(c.LogProcessorWorkers, 2);
  EXPECT_EQ(c.WorkspaceMetadataFileName, "meta.json");
  EXPECT_EQ(c.WorkspaceMetadataExtraFields, (std::map<std::string, std::string>{{"site", "eu-1"}, {"results", "x"}}));
  // The dump shows the keys sorted (a before b) and each scalar keeping its own type: 1 as an
  // integer, 2.5 as a float, "3" as a string, then null and true.
  EXPECT_EQ(c.AdditionalWorkspaceMetadata.dump(), R"({"a":{"z":1},"b":[1,2.5,"3",null,true]})");
  EXPECT_EQ(c.AdditionalWorkspaceMetadataFileName, "b.json");
  EXPECT_FALSE(c.IncludeWorkspaceMetadata);
  EXPECT_FALSE(c.Compress);
  EXPECT_EQ(c.CompressFormat, "gztar");
  EXPECT_FALSE(c.UseFullPath);
  EXPECT_DOUBLE_EQ(c.RequiredDiskSpaceRatio, 2.0);
  EXPECT_DOUBLE_EQ(c.RequiredFreeMemoryRatio, 1.5);
  EXPECT_FALSE(c.DeleteProcessedTempFiles);
  EXPECT_TRUE(c.DeleteCompressedFile);
  ASSERT_EQ(c.Files.size(), 2u);
  const CollectedFile& app = c.Files[0];
  EXPECT_EQ(app.Label, "app");
  EXPECT_EQ(app.Path, "/var/log/app/*.log");
  EXPECT_EQ(app.Excludes, std::vector<std::string>{"/var/log/app/x.log"});
  EXPECT_TRUE(app.Mandatory && app.Compress && app.CompressAllFiles && app.SkipAnonymization && app.SkipLabelFromPath);
  // The collector-level useFullPath is false in this document, and this entry inherits it because
  // it sets no value of its own.
  EXPECT_FALSE(app.UseFullPath) << "the entry takes the collector's useFullPath by default";
  EXPECT_EQ(app.FolderPrefix, "pre");
  // The second entry overrides the inherited false with its own useFullPath, while its unset flags
  // stay false.
  EXPECT_TRUE(c.Files[1].UseFullPath);
  EXPECT_FALSE(c.Files[1].Mandatory || c.Files[1].Compress || c.Files[1].SkipLabelFromPath);
}

// The misspelled key "FileNmae" is taken over the correct spelling whenever it holds a non-empty
// string. An empty value falls back to the correctly spelled key.
TEST(ConfigValues, MisspelledMetadataFileNameWinsWhenSet) {
  struct Case {
    std::string yaml;
    std::string expected;
  } cases[] = {
      {"additionalWorkspaceMetadataFileNmae: a.json\n  additionalWorkspaceMetadataFileName: b.json", "a.json"},
      {"additionalWorkspaceMetadataFileNmae: ''\n  additionalWorkspaceMetadataFileName: b.json", "b.json"},
      {"additionalWorkspaceMetadataFileName: b.json", "b.json"},
      {"additionalWorkspaceMetadataFileNmae: a.json", "a.json"},
  };
  for (const auto& c : cases) {
    // The "\n  " inside a case keeps its second key at the same two-space indent under collector.
    auto config = parse("collector:\n  " + c.yaml + "\n");
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config.value().AdditionalWorkspaceMetadataFileName, c.expected) << c.yaml;
  }
}

// Every key whose value has the wrong type is an error that names the key.
TEST(ConfigErrors, WronglyTypedKeysNameTheKey) {
  // The cases mark the type rules. Integers reject negatives, floats, quoted digits and 2^64-1,
  // which is beyond a signed 64-bit range. The anonymisation buffer also rejects 0, while
  // fileLimitBytes accepts it. Booleans reject yes, on, 1 and quoted true. Ratios reject plain
  // integers, .nan and .inf. Every error path names the exact index of the list item it points at.
  struct Case {
    std::string collector;  // body of the "collector" mapping
    std::string key;        // must appear in the error
  } cases[] = {
      {"outputLocation: [a]", "collector.outputLocation"},
      {"outputLocation: 12", "collector.outputLocation"},
      {"fileRelativePrefix: {a: b}", "collector.fileRelativePrefix"},
      {"fileLimitBytes: abc", "collector.fileLimitBytes"},
      {"fileLimitBytes: -1", "collector.fileLimitBytes"},
      {"fileLimitBytes: 1.5", "collector.fileLimitBytes"},
      {"fileLimitBytes: '100'", "collector.fileLimitBytes"},
      {"fileLimitBytes: 18446744073709551615", "collector.fileLimitBytes"},
      {"numberOfLinesToKeepOnLimit: true", "collector.numberOfLinesToKeepOnLimit"},
      {"bytesBufferSizeForAnonymiziation: 0", "collector.bytesBufferSizeForAnonymiziation"},
      {"bytesBufferSizeForAnonymiziation: -5", "collector.bytesBufferSizeForAnonymiziation"},
      {"freePageCacheOnStart: yes", "collector.freePageCacheOnStart"},
      {"freePageCacheOnFinish: 1", "collector.freePageCacheOnFinish"},
      {"workspaceLimitBytes: 1e3", "collector.workspaceLimitBytes"},
      {"workspaceWorkers: 1.0", "collector.workspaceWorkers"},
      {"logProcessorWorkers: '2'", "collector.logProcessorWorkers"},
      {"workspaceMetadataFileName: [x]", "collector.workspaceMetadataFileName"},
      {"workspaceMetadataExtraFields: [a]", "collector.workspaceMetadataExtraFields"},
      {"workspaceMetadataExtraFields: {site: 1}", "collector.workspaceMetadataExtraFields.site"},
      {"additionalWorkspaceMetadata: [1]", "collector.additionalWorkspaceMetadata"},
      {"additionalWorkspaceMetadataFileNmae: 3", "collector.additionalWorkspaceMetadataFileNmae"},
      {"additionalWorkspaceMetadataFileName: true", "collector.additionalWorkspaceMetadataFileName"},
      {"includeWorkspaceMetadata: 'true'", "collector.includeWorkspaceMetadata"},
      {"compress: on", "collector.compress"},
      {"compressFormat: 7", "collector.compressFormat"},
      {"useFullPath: 0", "collector.useFullPath"},
      {"requiredDiskSpaceRatio: 2", "collector.requiredDiskSpaceRatio"},
      {"requiredDiskSpaceRatio: .nan", "collector.requiredDiskSpaceRatio"},
      {"requiredFreeMemoryRatio: '1.3'", "collector.requiredFreeMemoryRatio"},
      {"requiredFreeMemoryRatio: .inf", "collector.requiredFreeMemoryRatio"},
      {"deleteProcessedTempFiles: no", "collector.deleteProcessedTempFiles"},
      {"deleteCompressedFile: 1", "collector.deleteCompressedFile"},
      {"files: /var/log/x", "collector.files"},
      {"files: [/var/log/x]", "collector.files[0]"},
      {"files: [{label: a, path: x}, 3]", "collector.files[1]"},
      {"files: [{label: 2023, path: x}]", "collector.files[0].label"},
      {"files: [{path: [x]}]", "collector.files[0].path"},
      {"files: [{path: x, excludes: y}]", "collector.files[0].excludes"},
      {"files: [{path: x, excludes: [a, 1]}]", "collector.files[0].excludes[1]"},
      {"files: [{path: x, mandatory: 'true'}]", "collector.files[0].mandatory"},
      {"files: [{path: x, compress: 1}]", "collector.files[0].compress"},
      {"files: [{path: x, compressAllFiles: 1}]", "collector.files[0].compressAllFiles"},
      {"files: [{path: x, useFullPath: 1}]", "collector.files[0].useFullPath"},
      {"files: [{path: x, skipAnonymization: 1}]", "collector.files[0].skipAnonymization"},
      {"files: [{path: x, skipLabelFromPath: 1}]", "collector.files[0].skipLabelFromPath"},
      {"files: [{path: x, folderPrefix: [a]}]", "collector.files[0].folderPrefix"},
      {"rules: {pattern: x}", "collector.rules"},
      {"rules: [x]", "collector.rules[0]"},
      {"rules: [{replacement: x}]", "collector.rules[0].pattern"},
      {"rules: [{pattern: 12}]", "collector.rules[0].pattern"},
      {"rules: [{pattern: x, replacement: [a]}]", "collector.rules[0].replacement"},
      {"rules: [{pattern: x, labels: app}]", "collector.rules[0].labels"},
      {"rules: [{pattern: x}, {pattern: x, labels: [1]}]", "collector.rules[1].labels[0]"},
  };
  for (const auto& c : cases) {
    // Each case body becomes the only line of the collector mapping.
    auto config = parse("collector:\n  " + c.collector + "\n");
    ASSERT_FALSE(config.ok()) << c.collector;
    // Wrapping the key in quotes makes this an exact match, so "collector.files" cannot match
    // inside "collector.files[0]".
    EXPECT_NE(config.error().message.find("\"" + c.key + "\""), std::string::npos)
        << c.collector << " -> " << config.error().message;
    // rfind with a start position of 0 can only match at the front, so this is a starts-with
    // check.
    EXPECT_EQ(config.error().message.rfind("Configuration error: ", 0), 0u) << config.error().message;
  }
}

// The pattern 'ab(c' leaves a group open. The regex library reports the fault at offset 4, the end
// of the four-character pattern, and the message must carry the key, the pattern, that offset and
// the library's own text.
TEST(ConfigErrors, PatternTheLibraryRejectsIsReportedWithOffsetAndMessage) {
  auto config = parse("collector:\n  rules:\n    - pattern: 'ab(c'\n");
  ASSERT_FALSE(config.ok());
  const std::string& message = config.error().message;
  EXPECT_NE(message.find("\"collector.rules[0].pattern\""), std::string::npos) << message;
  EXPECT_NE(message.find("\"ab(c\""), std::string::npos) << message;
  EXPECT_NE(message.find("offset 4"), std::string::npos) << message;
  EXPECT_NE(message.find("missing )"), std::string::npos) << message;
}

TEST(ConfigErrors, MalformedOrNonMappingDocuments) {
  const std::string cases[] = {
      "collector: [",                    // unterminated flow sequence
      "collector:\n  a: b\n c: d\n",     // bad indentation
      "- a\n- b\n",                      // root is a list
      "just text\n",                     // root is a scalar
      "collector: [1, 2]\n",             // collector is a list
      "collector: text\n",               // collector is a scalar
      "collector: {outputLocation: \"\\xZZ\"}\n",  // bad escape
      "{[a]: b}\n",                      // a key that is not a scalar
      "a: &x [*x]\n",                    // alias to an unfinished node
  };
  // EXPECT rather than ASSERT lets the remaining documents still be checked after one unexpectedly
  // parses.
  for (const auto& yaml : cases) {
    auto config = parse(yaml);
    EXPECT_FALSE(config.ok()) << yaml;
    // error() is read only on failure, because a successful result carries no error.
    if (!config.ok()) {
      EXPECT_FALSE(config.error().message.empty());
    }
  }
}

// Both messages use a "verb path: reason" shape. A missing file fails at open. A folder opens but
// fails at read with "is a directory".
TEST(ConfigErrors, UnreadableFileNamesThePath) {
  testkit::TempDir dir("gleanix-config");
  auto missing = ParseCollectorConfig((dir / "nope.yaml").string(), "/usr/bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + (dir / "nope.yaml").string() + ": no such file or directory");
  auto folder = ParseCollectorConfig(dir.path().string(), "/usr/bin");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "read " + dir.path().string() + ": is a directory");
}

// The config path contains "./" and "app/../app", and the executable folder ends in "/". Each
// expanded value must come out cleaned to /srv/conf/app, /srv/conf and /opt/tool.
TEST(ConfigPlaceholders, ExpandedOnceEachWithCleanAbsolutePaths) {
  struct Case {
    std::string prefix;
    std::string expected;
  } cases[] = {
      {"${configFileFolderParent}/logs", "/srv/conf/logs"},
      {"${configFileFolder}", "/srv/conf/app"},
      {"${configFileFolder}/a:${configFileFolder}/b", "/srv/conf/app/a:${configFileFolder}/b"},
      {"${executableDirParent}/var", "/opt/tool/var"},
      {"${executableDirParent}|${configFileFolderParent}|${configFileFolder}", "/opt/tool|/srv/conf|/srv/conf/app"},
      {"/plain/prefix", "/plain/prefix"},
  };
  // In the third case only the first ${configFileFolder} is replaced and the second stays literal,
  // so each placeholder is expanded at most once. The fifth case shows three different
  // placeholders each being expanded.
  for (const auto& c : cases) {
    auto config = parse("collector:\n  fileRelativePrefix: '" + c.prefix + "'\n", "/srv/conf/./app/../app/c.yaml",
                        "/opt/tool/bin/");
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config.value().FileRelativePrefix, c.expected) << c.prefix;
  }
}

TEST(ConfigPlaceholders, RelativeConfigPathIsMadeAbsolute) {
  // A relative "c.yaml" resolves against the current working directory, so ${configFileFolder}
  // must equal "." made absolute.
  auto config = parse("collector:\n  fileRelativePrefix: ${configFileFolder}\n", "c.yaml", "/opt/tool/bin");
  ASSERT_TRUE(config.ok());
  auto cwd = AbsolutePath(".");
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(config.value().FileRelativePrefix, cwd.value());
}

// A rule without a replacement gets "[REDACTED]". A rule without labels has no label list, which
// is different from an explicit empty list.
TEST(ConfigRules, DefaultsLabelsAndCompiledPatterns) {
  auto config = parse(R"(
collector:
  rules:
    - pattern: '\d{4}'
    - pattern: 'secret'
      replacement: ''
      labels: []
    - pattern: '[a-z]+@[a-z]+'
      replacement: '<mail>'
      labels: [app, web]
)");
  ASSERT_TRUE(config.ok()) << config.error().message;
  const auto& rules = config.value().Rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].Pattern, "\\d{4}");
  EXPECT_EQ(rules[0].Replacement, "[REDACTED]");
  // An absent labels key leaves the optional empty, while "labels: []" on the next rule gives a
  // present but empty vector.
  EXPECT_FALSE(rules[0].Labels.has_value());
  EXPECT_EQ(rules[1].Replacement, "");
  ASSERT_TRUE(rules[1].Labels.has_value());
  EXPECT_TRUE(rules[1].Labels->empty());
  EXPECT_EQ(rules[2].Labels, (std::vector<std::string>{"app", "web"}));
  // In "id 20231 x@y", \d{4} matches "2023" and the mail pattern matches "x@y". "secret" does not
  // occur in the subject, so only that rule may fail to match.
  for (const auto& rule : rules) {
    ASSERT_NE(rule.Regex, nullptr);
    // ovectorSize supplies the length of the int array that pcre_exec writes match offsets into.
    std::vector<int> ovector(rule.Regex->ovectorSize());
    const std::string subject = "id 20231 x@y";
    // pcre_exec returns a positive count on a match, a negative code on no match, and 0 when the
    // ovector is too small. That is why only rc > 0 counts as a match.
    const int rc = pcre_exec(rule.Regex->code(), rule.Regex->extra(), subject.data(), static_cast<int>(subject.size()),
                             0, 0, ovector.data(), static_cast<int>(ovector.size()));
    EXPECT_EQ(rc > 0, rule.Pattern != "secret") << rule.Pattern;
  }
}

// Only the non-JIT run asserts jitCompiled() is false. A JIT request may still leave the pattern
// interpreted, and the match results must be the same either way.
TEST(ConfigRules, JitIsOptionalAndChangesNoResult) {
  for (bool jit : {true, false}) {
    auto regex = CompiledRegex::Compile("^x", jit);
    ASSERT_TRUE(regex.ok());
    if (!jit) {
      EXPECT_FALSE(regex.value()->jitCompiled());
    }
    std::vector<int> ovector(regex.value()->ovectorSize());
    // Without multiline mode, "^x" anchors only at the start of the subject. It matches "x\nx" but
    // not "a\nx", even though an x follows the newline there.
    for (const auto& [subject, matches] : std::vector<std::pair<std::string, bool>>{{"x\nx", true}, {"a\nx", false}}) {
      const int rc = pcre_exec(regex.value()->code(), regex.value()->extra(), subject.data(),
                               static_cast<int>(subject.size()), 0, 0, ovector.data(), static_cast<int>(ovector.size()));
      EXPECT_EQ(rc > 0, matches) << subject << " jit=" << jit;
    }
  }
}

// Scalars are typed from their text and tag, as the YAML core schema reads them.
TEST(YamlScalars, CoreSchemaResolution) {
  // Tag "?" marks a plain scalar resolved by its text, and "!" marks a quoted one that stays a
  // string. 0o17 is octal 15, 0x1F is 31, 0755 stays decimal 755, and 1_000, yes and on remain
  // strings. An explicit str or float tag overrides the text.
  struct Case {
    std::string text, tag;
    std::string json;  // expected value as JSON
  } cases[] = {
      {"1", "?", "1"},          {"-7", "?", "-7"},          {"+3", "?", "3"},
      {"0o17", "?", "15"},      {"0x1F", "?", "31"},        {"0755", "?", "755"},
      {"1.0", "?", "1.0"},      {"1.", "?", "1.0"},         {".5", "?", "0.5"},
      {"1e3", "?", "1000.0"},   {"true", "?", "true"},      {"False", "?", "false"},
      {"yes", "?", "\"yes\""},  {"on", "?", "\"on\""},      {"~", "?", "null"},
      {"null", "?", "null"},    {"", "?", "null"},          {"1", "!", "\"1\""},
      {"true", "!", "\"true\""}, {"abc", "?", "\"abc\""},   {"1_000", "?", "\"1_000\""},
      {"12", "tag:yaml.org,2002:str", "\"12\""},           {"12", "tag:yaml.org,2002:float", "12.0"},
      {"9223372036854775807", "?", "9223372036854775807"}, {"-9223372036854775808", "?", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto value = ResolveScalar(c.text, c.tag);
    ASSERT_TRUE(value.ok()) << c.text;
    EXPECT_EQ(value.value().dump(), c.json) << c.text << " " << c.tag;
  }
  // An explicit int tag on text that is not an integer is an error rather than a fallback to a
  // string.
  EXPECT_FALSE(ResolveScalar("abc", "tag:yaml.org,2002:int").ok());
  // Infinity and NaN are checked through the double itself, because NaN never compares equal and
  // JSON dump has no form for either.
  EXPECT_TRUE(std::isinf(ResolveScalar("-.inf", "?").value().get<double>()));
  EXPECT_TRUE(std::isnan(ResolveScalar(".NaN", "?").value().get<double>()));
}

// CleanPath gives "." for empty input, drops ".." at the root ("/../a" becomes "/a"), and keeps a
// leading ".." in relative paths ("a/../.." becomes "..").
TEST(Paths, CleanJoinDirBase) {
  struct Case {
    std::string in, clean;
  } cleans[] = {
      {"", "."},         {"/", "/"},          {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},
      {"a/../..", ".."}, {"../a/../b", "../b"}, {"/a/b/../../..", "/"}, {"./", "."},
  };
  for (const auto& c : cleans) EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
  // JoinPath skips empty elements and joins a later absolute element beneath the earlier ones:
  // "/ws/app" plus "/var/log" gives "/ws/app/var/log". When every part is empty it returns "".
  EXPECT_EQ(JoinPath("/out/tmp", "", "app"), "/out/tmp/app");
  EXPECT_EQ(JoinPath("/ws/app", "/var/log"), "/ws/app/var/log");
  EXPECT_EQ(JoinPath("", ""), "");
  // A bare file name has "." as its folder, BaseName ignores a trailing slash, and the root is its
  // own base name.
  EXPECT_EQ(DirName("a.log"), ".");
  EXPECT_EQ(DirName("/var/log/a.log"), "/var/log");
  EXPECT_EQ(BaseName("/var/log/a.log/"), "a.log");
  EXPECT_EQ(BaseName("/"), "/");
}

}  // namespace
}  // namespace gleanix::models
