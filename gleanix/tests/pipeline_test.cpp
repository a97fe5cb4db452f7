// The workspace pipeline on hand-made plans: both metadata files byte for byte, the three pools,
// archives in the output folder, clean-up, and a failed workspace archive failing the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "models/regex.hpp"
#include "processor/archiver.hpp"
#include "processor/fileprocessor.hpp"
#include "processor/log.hpp"
#include "processor/workspace.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace gleanix;
using nlohmann::json;

namespace {

TEST(MetadataJson, LayoutIsExact) {
  struct Case {
    const char* name;
    json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"absent mapping", json(), "null"},
      {"empty mapping", json::object(), "{}"},
      {"scalars sorted by key", json{{"b", true}, {"a", 1}, {"c", "x"}, {"d", nullptr}},
       "{\n  \"a\": 1,\n  \"b\": true,\n  \"c\": \"x\",\n  \"d\": null\n }"},
      {"nesting and empty containers",
       json{{"list", json::array({1, json::object(), json::array()})}, {"map", json{{"k", json::array({"v"})}}}},
       "{\n  \"list\": [\n   1,\n   {},\n   []\n  ],\n  \"map\": {\n   \"k\": [\n    \"v\"\n   ]\n  }\n }"},
      {"escapes", json{{"<k&>", "a\"b\\c\n\t<&>"}},
       "{\n  \"\\u003ck\\u0026\\u003e\": \"a\\\"b\\\\c\\n\\t\\u003c\\u0026\\u003e\"\n }"},
      {"floats", json{{"a", 1.5}, {"b", 1.0}, {"c", 1e21}, {"d", 1e-7}, {"e", -0.25}, {"f", 123456789.0}},
       "{\n  \"a\": 1.5,\n  \"b\": 1,\n  \"c\": 1e+21,\n  \"d\": 1e-7,\n  \"e\": -0.25,\n  \"f\": 123456789\n }"},
      {"large integers", json{{"i", -9007199254740993LL}, {"u", 18446744073709551615ULL}},
       "{\n  \"i\": -9007199254740993,\n  \"u\": 18446744073709551615\n }"},
  };
  for (const auto& c : cases) {
    auto encoded = processor::EncodeMetadataJson(c.value);
    ASSERT_TRUE(encoded.ok()) << c.name;
    EXPECT_EQ(encoded.value(), c.expected) << c.name;
  }
  // NaN has no JSON form, so encoding reports an error instead of writing a value.
  EXPECT_FALSE(processor::EncodeMetadataJson(json{{"x", std::nan("")}}).ok());
}

// A small plan over real files: workspace 0 holds labels app (two files, one missing) and sys;
// workspace 1 holds label db.
struct Fixture {
  testkit::TempDir dir;
  // This initialiser uses dir, which works only because dir is declared first and members are
  // initialised in declaration order.
  std::string out = (dir / "out").string();
  std::vector<models::Workspace> plan;
  models::CollectorConfig config;

  Fixture() {
    dir.write("logs/a.log", "user bob@example.com\n");
    dir.write("logs/b.log", "plain\n");
    dir.write("logs/db.log", "db 10.1.2.3\n");
    // The email rule turns any address into [EMAIL]; of the fixture files only a.log contains one.
    auto re = models::CompiledRegex::Compile("\\S+@\\S+");
    models::AnyonymizationRule email;
    email.Pattern = "\\S+@\\S+";
    email.Regex = re.value();
    email.Replacement = "[EMAIL]";
    config.Rules = {email};
    config.OutputLocation = out;
    // missing.log is never written, so its job yields an ERROR result while the run as a whole
    // still succeeds.
    plan.push_back(workspace(0, {{"app", {"a.log", "missing.log"}}, {"sys", {"b.log"}}}));
    plan.push_back(workspace(1, {{"db", {"db.log"}}}));
  }

  // Each file gets its processed copy at TempDir/label/name with a ".preprocessed" sibling, and
  // TempDir sits under out/tmp so the clean-up can be checked there.
  models::Workspace workspace(int index, const std::vector<std::pair<std::string, std::vector<std::string>>>& labels) {
    models::Workspace ws;
    ws.Name = "run-host-" + std::to_string(index);
    ws.RootWorkDir = out;
    ws.TempDir = out + "/tmp/" + ws.Name;
    for (const auto& [label, names] : labels) {
      for (const auto& name : names) {
        models::FileObject f;
        f.FileName = (dir / "logs" / name).string();
        f.LabelDirectory = ws.TempDir + "/" + label;
        f.WorkDirectory = f.LabelDirectory;
        f.DestFileName = f.WorkDirectory + "/" + name;
        f.FileConfigs.Label = label;
        f.Rules = config.Rules;
        f.TempFileName = f.DestFileName + ".preprocessed";
        ws.FilesPerLabel[label].push_back(f);
      }
    }
    return ws;
  }

  std::string archive(int index) const { return out + "/run-host-" + std::to_string(index) + ".tar.gz"; }
  std::string entry(int index, const std::string& name) const {
    // The member is streamed to stdout by tar -xzO, so nothing is unpacked to disk.
    return testkit::run({"/bin/tar", "-xzOf", archive(index), name}).out;
  }
  std::vector<std::string> entries(int index) const {
    // The names are sorted so the order the archiver wrote them in does not matter.
    auto names = testkit::lines(testkit::run({"/bin/tar", "-tzf", archive(index)}).out);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ProcessWorkspaces, WritesMetadataProcessesFilesAndArchivesEachWorkspace) {
  Fixture fx;
  fx.config.WorkspaceMetadataExtraFields = {{"site", "eu-1"}};
  fx.config.AdditionalWorkspaceMetadata = json{{"cluster", "c1"}, {"nodes", 3}};
  // A failed run returns a non-empty error, so ASSERT_FALSE here means the whole run succeeded.
  ASSERT_FALSE(processor::ProcessWorkspaces(fx.plan, fx.out, fx.config));

  // missing.log has no archive entry, while both metadata files sit at the archive root beside the
  // label folders.
  EXPECT_EQ(fx.entries(0), (std::vector<std::string>{"app/a.log", "bundle-info.json", "gleanix-metadata.json",
                                                     "sys/b.log"}));
  EXPECT_EQ(fx.entries(1), (std::vector<std::string>{"bundle-info.json", "db/db.log", "gleanix-metadata.json"}));
  EXPECT_EQ(fx.entry(0, "app/a.log"), "user [EMAIL]\n");
  // The additional metadata is written to bundle-info.json with the same layout as
  // EncodeMetadataJson.
  EXPECT_EQ(fx.entry(0, "bundle-info.json"), "{\n  \"cluster\": \"c1\",\n  \"nodes\": 3\n }");
  const std::string logs = (fx.dir / "logs").string();
  // One worker: results in the order the jobs were sent (labels, then files of each entry).
  EXPECT_EQ(fx.entry(0, "gleanix-metadata.json"),
            "{\n"
            "  \"results\": [\n"
            "   {\n"
            "    \"file\": \"" + logs + "/a.log\",\n"
            "    \"label\": \"app\",\n"
            "    \"result\": \"OK\"\n"
            "   },\n"
            "   {\n"
            "    \"file\": \"" + logs + "/missing.log\",\n"
            "    \"label\": \"app\",\n"
            "    \"result\": \"ERROR " + logs + "/missing.log - It could be file '" + logs + "/missing.log' does not exist!\"\n"
            "   },\n"
            "   {\n"
            "    \"file\": \"" + logs + "/b.log\",\n"
            "    \"label\": \"sys\",\n"
            "    \"result\": \"OK\"\n"
            "   }\n"
            "  ],\n"
            "  \"site\": \"eu-1\",\n"
            "  \"workspace\": \"run-host-0\"\n"
            " }");
  // The temporary folder is gone with everything in it.
  EXPECT_FALSE(fs::exists(fx.out + "/tmp"));
}

// Each case changes a fresh Fixture before the run and inspects the output after it.
TEST(ProcessWorkspaces, SettingsChangeWhatIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::function<void(Fixture&)> check;
  };
  const std::vector<Case> cases = {
      {"absent additional metadata is null; extra field replaces workspace",
       [](Fixture& fx) { fx.config.WorkspaceMetadataExtraFields = {{"workspace", "mine"}}; },
       [](Fixture& fx) {
         // Without additional metadata the file is still written and holds null, the encoding of
         // an absent mapping.
         EXPECT_EQ(fx.entry(1, "bundle-info.json"), "null");
         // An extra field with the key "workspace" takes the place of the workspace name.
         EXPECT_NE(fx.entry(1, "gleanix-metadata.json").find("\"workspace\": \"mine\"\n }"), std::string::npos);
       }},
      {"no results file when switched off, additional file still written",
       [](Fixture& fx) {
         fx.config.IncludeWorkspaceMetadata = false;
         fx.config.AdditionalWorkspaceMetadataFileName = "info.json";
       },
       [](Fixture& fx) {
         // The results file is left out, while the additional file appears under its new name.
         EXPECT_EQ(fx.entries(1), (std::vector<std::string>{"db/db.log", "info.json"}));
       }},
      {"no compression and no deletion leaves the processed copies",
       [](Fixture& fx) {
         fx.config.Compress = false;
         fx.config.DeleteProcessedTempFiles = false;
       },
       [](Fixture& fx) {
         EXPECT_FALSE(fs::exists(fx.archive(0)));
         // Without compression and deletion the processed copy stays at its DestFileName, while
         // the ".preprocessed" intermediate is removed anyway.
         EXPECT_EQ(testkit::read_file(fx.out + "/tmp/run-host-1/db/db.log"), "db 10.1.2.3\n");
         EXPECT_FALSE(fs::exists(fx.out + "/tmp/run-host-1/db/db.log.preprocessed"));
       }},
      {"compressed entries: per-file archives inside the label folder archive",
       [](Fixture& fx) {
         // Compressing the files of label db turns the label folder into db.tar.gz, which holds
         // one archive per file.
         for (auto& f : fx.plan[1].FilesPerLabel["db"]) f.FileConfigs.Compress = true;
       },
       [](Fixture& fx) {
         EXPECT_EQ(fx.entries(1), (std::vector<std::string>{"bundle-info.json", "db.tar.gz", "gleanix-metadata.json"}));
         // The inner archive is copied to disk first so that tar can list it.
         testkit::write_file(fx.dir / "db.tar.gz", fx.entry(1, "db.tar.gz"));
         auto inner = testkit::run({"/bin/tar", "-tzf", (fx.dir / "db.tar.gz").string()});
         EXPECT_EQ(inner.out, "db/db.log.tar.gz\n");
       }},
      {"empty plan of files: no results file, workspaces still archived",
       [](Fixture& fx) {
         // With no files at all there is nothing to put in a results file, yet bundle-info.json
         // still gives each workspace an archive.
         for (auto& ws : fx.plan) ws.FilesPerLabel.clear();
       },
       [](Fixture& fx) {
         EXPECT_EQ(fx.entries(0), std::vector<std::string>{"bundle-info.json"});
       }},
      {"many workers: every file has exactly one result",
       [](Fixture& fx) {
         fx.config.LogProcessorWorkers = 4;
         fx.config.WorkspaceWorkers = 3;
         auto& app = fx.plan[0].FilesPerLabel["app"];
         // The 30 copies of the first app entry, plus a.log, missing.log and b.log, make 33 jobs
         // for workspace 0.
         for (int i = 0; i < 30; ++i) {
           auto name = "n" + std::to_string(i) + ".log";
           fx.dir.write("logs/" + name, "x@y " + std::to_string(i) + "\n");
           auto f = app.front();
           f.FileName = (fx.dir / "logs" / name).string();
           f.DestFileName = f.WorkDirectory + "/" + name;
           f.TempFileName = f.DestFileName + ".preprocessed";
           app.push_back(f);
         }
       },
       [](Fixture& fx) {
         auto meta = json::parse(fx.entry(0, "gleanix-metadata.json"));
         // 33 results means that no job was lost or counted twice across four file workers.
         EXPECT_EQ(meta["results"].size(), 33u);
         EXPECT_EQ(fx.entry(0, "app/n29.log"), "[EMAIL] 29\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    c.setup(fx);
    ASSERT_FALSE(processor::ProcessWorkspaces(fx.plan, fx.out, fx.config));
    c.check(fx);
  }
}

// In the expected entries only the last part of a name is kept, and a name whose last part is ".."
// or "." writes no file.
TEST(ProcessWorkspaces, MetadataFileNamesStayInsideTheWorkspace) {
  struct Case {
    const char* name;
    std::string results, additional;
    std::vector<std::string> entries;  // of workspace 1
  };
  const std::vector<Case> cases = {
      {"parents climbed", "../../results.json", "../info.json", {"db/db.log", "info.json", "results.json"}},
      {"climbed past a sub-folder", "x/../../../results.json", "/abs/../../info.json",
       {"db/db.log", "info.json", "results.json"}},
      {"names that name no file", "..", "../.", {"db/db.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.config.WorkspaceMetadataFileName = c.results;
    fx.config.AdditionalWorkspaceMetadataFileName = c.additional;
    ASSERT_FALSE(processor::ProcessWorkspaces(fx.plan, fx.out, fx.config));
    EXPECT_EQ(fx.entries(1), c.entries);
    // Nothing was written beside the workspaces, in the output folder or above it.
    std::vector<std::string> outside;
    // Every regular file under the temporary folder other than archives and the source logs would
    // be a metadata file written outside a workspace.
    for (const auto& e : fs::recursive_directory_iterator(fx.dir.path()))
      if (e.is_regular_file() && !e.path().string().ends_with(".tar.gz") &&
          e.path().parent_path() != fx.dir / "logs")
        outside.push_back(e.path().string());
    EXPECT_EQ(outside, std::vector<std::string>{});
  }
}

TEST(ProcessWorkspaces, LeavesTheWorkspacesOfAnotherRunInTheSharedTemporaryFolder) {
  Fixture fx;
  // Another collection into the same output folder, still at work.
  fx.dir.write("out/tmp/other-run-0/app/x.log", "not yet archived\n");
  // The other run's files under the shared tmp folder must survive, while this run's own workspace
  // folders are removed.
  ASSERT_FALSE(processor::ProcessWorkspaces(fx.plan, fx.out, fx.config));
  EXPECT_EQ(testkit::read_file(fx.out + "/tmp/other-run-0/app/x.log"), "not yet archived\n");
  EXPECT_FALSE(fs::exists(fx.out + "/tmp/run-host-0"));
  EXPECT_FALSE(fs::exists(fx.out + "/tmp/run-host-1"));
  EXPECT_TRUE(fs::exists(fx.archive(0)));

  // Once the other run is gone, the temporary folder goes with the last run's workspaces.
  fs::remove_all(fx.out + "/tmp/other-run-0");
  // Running the same plan again with tmp otherwise empty removes the tmp folder itself.
  ASSERT_FALSE(processor::ProcessWorkspaces(fx.plan, fx.out, fx.config));
  EXPECT_FALSE(fs::exists(fx.out + "/tmp"));
}

// Records the process's thread count each time a log entry is written.
class ThreadCountingWriter : public logging::Writer {
 public:
  // Each log entry reads the Threads: line of /proc/self/status and keeps the highest count, under
  // the lock because entries come from many threads.
  void Write(std::string_view) override {
    std::istringstream status(testkit::read_file("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) {
        std::lock_guard lock(mu_);
        // substr(8) drops "Threads:" and stoi skips the tab after it.
        peak_ = std::max(peak_, std::stoi(line.substr(8)));
      }
    }
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  int peak_ = 0;
};

TEST(ProcessWorkspaces, StartsNoMoreWorkersThanThereIsWork) {
  Fixture fx;
  // Asking for 2000 workers of each kind checks that the pools are capped by the amount of work.
  fx.config.LogProcessorWorkers = 2000;
  fx.config.WorkspaceWorkers = 2000;
  auto counter = std::make_shared<ThreadCountingWriter>();
  // Every entry now samples the thread count; the logger is reset before any assertion can return
  // early.
  processor::SetLogger(std::make_shared<logging::Logger>(counter));
  const int before = counter->peak();  // nothing logged yet
  auto err = processor::ProcessWorkspaces(fx.plan, fx.out, fx.config);
  processor::SetLogger(nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(before, 0);
  // Four files and two workspaces: besides this thread, four file workers and, packing at the
  // same time, the thread that feeds the workspace archivers, two archivers and their compressors.
  EXPECT_GT(counter->peak(), 0);
  // With two compressor threads per archiver the bound is 1 + 4 + 1 + 2 + 4 = 12 threads.
  EXPECT_LE(counter->peak(), 1 + 4 + 1 + 2 + 2 * static_cast<int>(processor::archiveCompressorThreads()));
}

TEST(ProcessWorkspaces, AWorkspaceThatCannotBeArchivedFailsTheRun) {
  Fixture fx;
  // The output folder exists as a file, so no archive can be created in it.
  fx.out = (fx.dir / "blocked").string();
  fx.dir.write("blocked", "");
  for (auto& ws : fx.plan) {
    ws.RootWorkDir = fx.out;
    // The temporary folders are moved away from the blocked path so that only archiving fails.
    ws.TempDir = (fx.dir / "work" / ws.Name).string();
  }
  auto err = processor::ProcessWorkspaces(fx.plan, fx.out, fx.config);
  ASSERT_TRUE(err);
  // The error names the failing workspace and carries the system's "not a directory" text.
  EXPECT_NE(err->message.find("run-host-0"), std::string::npos) << err->message;
  EXPECT_NE(err->message.find("not a directory"), std::string::npos) << err->message;
}

}  // namespace
