#pragma once
// The collector configuration records and the workspace plan records. Plain values: the loaded
// CollectorConfig belongs to the run and is only read by the workers (the memory check may lower
// LogProcessorWorkers before any worker starts).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/error.hpp"
#include "models/regex.hpp"

namespace gleanix::models {

// A value of the configuration file as YAML gave it: null, boolean, integer, float, string,
// list or mapping (members sorted by key). Integers and floats stay apart: 1 is not 1.0.
using Value = nlohmann::json;

// The document root: only "collector" is read. Null when the document has none.
struct GleanixConfig {
  Value Collector;
};

// One element of "files".
struct CollectedFile {
  std::string Label;
  std::string Path;
  std::vector<std::string> Excludes;
  bool Compress = false;
  bool CompressAllFiles = false;  // stored, nothing depends on it
  bool UseFullPath = true;
  std::string FolderPrefix;
  bool Mandatory = false;
  bool SkipAnonymization = false;
  bool SkipLabelFromPath = false;
};

// The replacement used when a rule names none.
inline constexpr const char* kDefaultReplacement = "[REDACTED]";

// One element of "rules".
struct AnyonymizationRule {
  std::string Pattern;                          // as written
  std::shared_ptr<const CompiledRegex> Regex;   // never null in a loaded configuration
  std::string Replacement = kDefaultReplacement;  // bytes, used literally
  std::optional<std::vector<std::string>> Labels;  // absent: every label; empty: none
};

struct CollectorConfig {
  std::string OutputLocation;
  std::string FileRelativePrefix;  // placeholders already expanded
  std::vector<CollectedFile> Files;
  std::vector<AnyonymizationRule> Rules;
  int64_t FileLimitBytes = 104857600;
  int64_t NumberOfLinesToKeepOnLimit = 1000000;
  int64_t BytesBufferSizeForAnonymiziation = 10485760;
  bool FreePageCacheOnStart = false;
  bool FreePageCacheOnFinish = false;
  int64_t WorkspaceLimitBytes = 0;
  int64_t WorkspaceWorkers = 1;
  std::string WorkspaceMetadataFileName = "gleanix-metadata.json";
  std::map<std::string, std::string> WorkspaceMetadataExtraFields;
  Value AdditionalWorkspaceMetadata;  // a mapping, or null when absent
  std::string AdditionalWorkspaceMetadataFileName = "bundle-info.json";
  bool IncludeWorkspaceMetadata = true;
  bool Compress = true;
  std::string CompressFormat = "zip";  // stored, not used: archives are always tar in gzip
  bool UseFullPath = true;
  double RequiredDiskSpaceRatio = 1.0;
  double RequiredFreeMemoryRatio = 1.3;
  bool DeleteProcessedTempFiles = true;
  bool DeleteCompressedFile = false;  // stored, not used
  int64_t LogProcessorWorkers = 1;
  bool IntegrityManifest = false;  // "integrityManifest": a manifest.sha256 entry in each workspace archive
};

// One file to process, with every path decided when the plan is made.
struct FileObject {
  std::string FileName;        // source path, as the pattern search returned it
  std::string DestFileName;    // final path of the processed copy
  std::string TempFileName;    // copy to redact into DestFileName; empty when there are no rules
  std::string WorkDirectory;   // folder of DestFileName
  std::string LabelDirectory;  // empty when the entry skips the label folder
  CollectedFile FileConfigs;
  std::vector<AnyonymizationRule> Rules;
};

// One group of files that ends up in one archive.
struct Workspace {
  std::map<std::string, std::vector<FileObject>> FilesPerLabel;
  std::string Name;
  int64_t Size = 0;
  std::string RootWorkDir;  // the output folder
  std::string TempDir;      // output folder / "tmp" / Name
};

// Reads, parses and converts a configuration file. `executableDir` is the absolute folder of the
// running program, used for the "${executableDirParent}" placeholder.
Result<CollectorConfig> ParseCollectorConfig(const std::string& configPath,
                                             const std::string& executableDir);

// Parses configuration text (the file's content); `configPath` only names the file in errors and
// anchors the placeholders.
Result<CollectorConfig> ParseCollectorConfigText(const std::string& text,
                                                 const std::string& configPath,
                                                 const std::string& executableDir);

// The conversions from the "collector" mapping, every default applied. Each reports a value of
// the wrong type as an error naming the key.
Result<CollectorConfig> ConvertToCollectorConfig(const Value& collector);
Result<std::vector<CollectedFile>> ConvertToFiles(const Value& collector, const CollectorConfig& config);
Result<std::vector<AnyonymizationRule>> ConvertToRules(const Value& collector);

}  // namespace gleanix::models
