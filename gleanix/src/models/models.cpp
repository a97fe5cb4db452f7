/*
 * Turns the parsed "collector" mapping into a CollectorConfig, checking the type of every key it
 * reads and returning the first mismatch as an Error naming that key. ParseCollectorConfig reads
 * the file whole, ParseCollectorConfigText parses it with ParseGleanixConfig and hands the
 * collector node to ConvertToCollectorConfig, then expands placeholders in FileRelativePrefix.
 * ConvertToCollectorConfig converts rules first, then the scalar keys, then the file entries, so
 * each entry starts from the collection-wide UseFullPath. KeyReader wraps one mapping, and its
 * readers leave the target untouched when a key is absent, so the struct defaults survive.
 */
#include "models/models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "models/paths.hpp"
#include "models/yaml_value.hpp"

namespace gleanix::models {

namespace {

// Begins the texts built by wrongType and the "is required" text; errors from readWholeFile, the
// path helpers and ParseGleanixConfig pass through without it.
constexpr const char* kPrefix = "Configuration error: ";

// A short description of a value for error texts: its kind and how it was written.
std::string describe(const Value& value) {
  // The replace handler substitutes invalid UTF-8 instead of throwing while dumping, so describing
  // a bad value cannot itself fail.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A 100-character dump becomes its first 57 characters plus "...", 60 in all.
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  // Null, lists and mappings are named by kind only, so a large list never ends up in the message.
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean " + text;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer " + text;
    case Value::value_t::number_float: return "float " + text;
    case Value::value_t::string: return "string " + text;
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "mapping";
    default: return text;
  }
}

// Example: key "collector.compress", expected "true or false" and the string yes give:
// Configuration error: "collector.compress" must be true or false, got string "yes".
Error wrongType(const std::string& key, const std::string& expected, const Value& got) {
  return Error{std::string(kPrefix) + "\"" + key + "\" must be " + expected + ", got " + describe(got)};
}

// Reads typed keys of one mapping; `where` names the mapping in errors ("collector",
// "collector.files[2]"). An absent key, or one written with no value, keeps the default.
class KeyReader {
 public:
  // Holds a reference to the mapping, so a reader must not outlive the Value it reads.
  KeyReader(const Value& map, std::string where) : map_(map), where_(std::move(where)) {}

  const Value* find(const std::string& key) const {
    // A collector that is null reads every key as absent, which is how a document without
    // "collector" yields all defaults.
    if (!map_.is_object()) return nullptr;
    auto it = map_.find(key);
    // A key written with no value is null and counts as absent, keeping the default.
    return it == map_.end() || it->is_null() ? nullptr : &*it;
  }
  // Example: where "collector.files[2]" and key "path" give "collector.files[2].path".
  std::string name(const std::string& key) const { return where_ + "." + key; }

  MaybeError String(const std::string& key, std::string& out) const {
    const Value* v = find(key);
    if (!v) return std::nullopt;
    // The hint is there because YAML hands back unquoted 123 or true as an integer or a boolean,
    // which fails this check.
    if (!v->is_string()) return wrongType(name(key), "a string (quote values such as 123 or true)", *v);
    out = v->get<std::string>();
    return std::nullopt;
  }

  MaybeError Bool(const std::string& key, bool& out) const {
    const Value* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return wrongType(name(key), "true or false", *v);
    out = v->get<bool>();
    return std::nullopt;
  }

  // A non-negative whole number; `positive` also rejects 0.
  MaybeError Int(const std::string& key, int64_t& out, bool positive = false) const {
    const Value* v = find(key);
    if (!v) return std::nullopt;
    const char* expected = positive ? "a positive whole number" : "a non-negative whole number";
    // Values held as unsigned get the 2^63 message; floats, strings and every other kind get the
    // plain `expected` text.
    if (!v->is_number_integer() || v->is_number_unsigned()) {
      if (v->is_number_unsigned()) return wrongType(name(key), "a whole number below 2^63", *v);
      return wrongType(name(key), expected, *v);
    }
    const int64_t number = v->get<int64_t>();
    // Example: -5 fails as "a non-negative whole number"; 0 fails only when `positive` is set.
    if (number < 0 || (positive && number == 0)) return wrongType(name(key), expected, *v);
    out = number;
    return std::nullopt;
  }

  // A finite number written with a fraction part (1.0, not 1).
  MaybeError Float(const std::string& key, double& out) const {
    const Value* v = find(key);
    if (!v) return std::nullopt;
    // is_number_float is false for integers, so 1 is rejected while 1.0 passes; infinity and NaN
    // are rejected as well.
    if (!v->is_number_float() || !std::isfinite(v->get<double>())) {
      return wrongType(name(key), "a number with a fraction part, for example 1.0", *v);
    }
    out = v->get<double>();
    return std::nullopt;
  }

  MaybeError StringList(const std::string& key, std::optional<std::vector<std::string>>& out) const {
    const Value* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) return wrongType(name(key), "a list of strings", *v);
    std::vector<std::string> list;
    // The first non-string element stops the read, and its index goes into the key, such as
    // "collector.rules[0].labels[1]".
    for (size_t i = 0; i < v->size(); ++i) {
      const Value& element = (*v)[i];
      if (!element.is_string()) {
        return wrongType(name(key) + "[" + std::to_string(i) + "]", "a string (quote values such as 123)", element);
      }
      list.push_back(element.get<std::string>());
    }
    // `out` is set only after every element passed, so a failing list leaves it as it was; an
    // empty list gives an engaged empty vector, which the rule Labels treat differently from
    // absence.
    out = std::move(list);
    return std::nullopt;
  }

 private:
  const Value& map_;
  std::string where_;
};

// Evaluates a MaybeError and, when it holds an Error, returns that Error from the enclosing
// function, where the implicit Result constructor accepts it.
#define GLEANIX_TRY(expr)          \
  do {                             \
    if (auto err_ = (expr)) return *err_; \
  } while (0)

Result<std::string> readWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{SystemErrorText("open", path, errno)};
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A zero-byte read is end of file, the only way this loop ends without an error.
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return Error{SystemErrorText("read", path, err)};
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// Only the first occurrence is replaced; a placeholder written twice keeps its second copy.
void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value) {
  const size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

// Rules keep their list order; "pattern" is required and compiled once here, and a rule without
// "replacement" keeps kDefaultReplacement.
Result<std::vector<AnyonymizationRule>> ConvertToRules(const Value& collector) {
  std::vector<AnyonymizationRule> rules;
  const KeyReader reader(collector, "collector");
  const Value* list = reader.find("rules");
  // An absent or null "rules" gives an empty list, not an error.
  if (!list) return rules;
  if (!list->is_array()) return wrongType("collector.rules", "a list of rules", *list);
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string where = "collector.rules[" + std::to_string(i) + "]";
    const Value& element = (*list)[i];
    if (!element.is_object()) return wrongType(where, "a mapping with \"pattern\"", element);
    const KeyReader rule(element, where);
    AnyonymizationRule out;
    // Checked before String because String accepts an absent key silently; a "pattern" written
    // with no value is reported as required too.
    if (!rule.find("pattern")) {
      return Error{std::string(kPrefix) + "\"" + rule.name("pattern") + "\" is required"};
    }
    GLEANIX_TRY(rule.String("pattern", out.Pattern));
    auto compiled = CompiledRegex::Compile(out.Pattern);
    // The compiler's message follows the key name, so the text shows which rule's pattern failed.
    if (!compiled) return Error{std::string(kPrefix) + "\"" + rule.name("pattern") + "\": " + compiled.error().message};
    out.Regex = std::move(compiled).value();
    GLEANIX_TRY(rule.String("replacement", out.Replacement));
    GLEANIX_TRY(rule.StringList("labels", out.Labels));
    rules.push_back(std::move(out));
  }
  return rules;
}

// `config` contributes only its UseFullPath, the default for entries that do not set their own.
Result<std::vector<CollectedFile>> ConvertToFiles(const Value& collector, const CollectorConfig& config) {
  std::vector<CollectedFile> files;
  const KeyReader reader(collector, "collector");
  const Value* list = reader.find("files");
  if (!list) return files;
  if (!list->is_array()) return wrongType("collector.files", "a list of file entries", *list);
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string where = "collector.files[" + std::to_string(i) + "]";
    const Value& element = (*list)[i];
    if (!element.is_object()) return wrongType(where, "a mapping with \"label\" and \"path\"", element);
    const KeyReader entry(element, where);
    CollectedFile file;
    // Set before the entry's keys are read, so the entry's own "useFullPath" overrides the
    // collection-wide value.
    file.UseFullPath = config.UseFullPath;
    std::optional<std::vector<std::string>> excludes;
    // "label" and "path" are not required here; an entry without them keeps empty strings.
    GLEANIX_TRY(entry.String("label", file.Label));
    GLEANIX_TRY(entry.String("path", file.Path));
    GLEANIX_TRY(entry.StringList("excludes", excludes));
    GLEANIX_TRY(entry.Bool("mandatory", file.Mandatory));
    GLEANIX_TRY(entry.Bool("compress", file.Compress));
    GLEANIX_TRY(entry.Bool("compressAllFiles", file.CompressAllFiles));
    GLEANIX_TRY(entry.Bool("useFullPath", file.UseFullPath));
    GLEANIX_TRY(entry.Bool("skipAnonymization", file.SkipAnonymization));
    GLEANIX_TRY(entry.Bool("skipLabelFromPath", file.SkipLabelFromPath));
    GLEANIX_TRY(entry.String("folderPrefix", file.FolderPrefix));
    // An absent "excludes" leaves the default empty list.
    if (excludes) file.Excludes = std::move(*excludes);
    files.push_back(std::move(file));
  }
  return files;
}

Result<CollectorConfig> ConvertToCollectorConfig(const Value& collector) {
  CollectorConfig config;
  // A null collector is allowed and gives all defaults; any other kind that is not a mapping is
  // rejected.
  if (!collector.is_null() && !collector.is_object()) return wrongType("collector", "a mapping", collector);

  // Rules come first, so a faulty rule is reported ahead of a faulty scalar key.
  auto rules = ConvertToRules(collector);
  if (!rules) return rules.error();
  config.Rules = std::move(rules).value();

  const KeyReader c(collector, "collector");
  GLEANIX_TRY(c.String("outputLocation", config.OutputLocation));
  GLEANIX_TRY(c.String("fileRelativePrefix", config.FileRelativePrefix));
  GLEANIX_TRY(c.Int("fileLimitBytes", config.FileLimitBytes));
  GLEANIX_TRY(c.Int("numberOfLinesToKeepOnLimit", config.NumberOfLinesToKeepOnLimit));
  // The only Int read with `positive`: the buffer size must be at least 1, while the other whole
  // numbers accept 0.
  GLEANIX_TRY(c.Int("bytesBufferSizeForAnonymiziation", config.BytesBufferSizeForAnonymiziation, true));
  GLEANIX_TRY(c.Bool("freePageCacheOnStart", config.FreePageCacheOnStart));
  GLEANIX_TRY(c.Bool("freePageCacheOnFinish", config.FreePageCacheOnFinish));
  GLEANIX_TRY(c.Int("workspaceLimitBytes", config.WorkspaceLimitBytes));
  GLEANIX_TRY(c.Int("workspaceWorkers", config.WorkspaceWorkers));
  GLEANIX_TRY(c.String("workspaceMetadataFileName", config.WorkspaceMetadataFileName));
  GLEANIX_TRY(c.String("additionalWorkspaceMetadataFileName", config.AdditionalWorkspaceMetadataFileName));
  std::string misspelledName;  // the older spelling of the key wins when it is set
  GLEANIX_TRY(c.String("additionalWorkspaceMetadataFileNmae", misspelledName));
  // Only a non-empty value under the misspelled key replaces the correctly spelled one.
  if (!misspelledName.empty()) config.AdditionalWorkspaceMetadataFileName = misspelledName;
  GLEANIX_TRY(c.Bool("includeWorkspaceMetadata", config.IncludeWorkspaceMetadata));
  GLEANIX_TRY(c.Bool("compress", config.Compress));
  GLEANIX_TRY(c.String("compressFormat", config.CompressFormat));
  GLEANIX_TRY(c.Bool("useFullPath", config.UseFullPath));
  GLEANIX_TRY(c.Float("requiredDiskSpaceRatio", config.RequiredDiskSpaceRatio));
  GLEANIX_TRY(c.Float("requiredFreeMemoryRatio", config.RequiredFreeMemoryRatio));
  GLEANIX_TRY(c.Bool("deleteProcessedTempFiles", config.DeleteProcessedTempFiles));
  GLEANIX_TRY(c.Bool("deleteCompressedFile", config.DeleteCompressedFile));
  GLEANIX_TRY(c.Int("logProcessorWorkers", config.LogProcessorWorkers));
  GLEANIX_TRY(c.Bool("integrityManifest", config.IntegrityManifest));

  // Runs after the scalar keys because ConvertToFiles copies config.UseFullPath into each entry as
  // its default.
  auto files = ConvertToFiles(collector, config);
  if (!files) return files.error();
  config.Files = std::move(files).value();

  // Each extra field must be a string; a number under a key "x" fails as
  // "collector.workspaceMetadataExtraFields.x".
  if (const Value* extra = c.find("workspaceMetadataExtraFields")) {
    if (!extra->is_object()) return wrongType("collector.workspaceMetadataExtraFields", "a mapping of strings", *extra);
    for (const auto& [key, value] : extra->items()) {
      if (!value.is_string()) {
        return wrongType("collector.workspaceMetadataExtraFields." + key, "a string (quote values such as 123)", value);
      }
      config.WorkspaceMetadataExtraFields[key] = value.get<std::string>();
    }
  }
  if (const Value* additional = c.find("additionalWorkspaceMetadata")) {
    if (!additional->is_object()) return wrongType("collector.additionalWorkspaceMetadata", "a mapping", *additional);
    // The mapping is copied whole, and its contents are not type-checked.
    config.AdditionalWorkspaceMetadata = *additional;
  }
  return config;
}

Result<CollectorConfig> ParseCollectorConfigText(const std::string& text, const std::string& configPath,
                                                 const std::string& executableDir) {
  auto root = ParseGleanixConfig(text);
  if (!root) return root.error();
  auto converted = ConvertToCollectorConfig(root.value().Collector);
  // Passes the conversion error on unchanged.
  if (!converted) return converted;
  CollectorConfig config = std::move(converted).value();

  // Placeholders are expanded only for a non-empty prefix, so the path lookups, which may call
  // getcwd, are skipped otherwise.
  if (!config.FileRelativePrefix.empty()) {
    // Cleaning first removes a trailing separator, which would otherwise make DirName return the
    // folder itself: "/opt/gx/bin/" becomes "/opt/gx/bin", whose parent is "/opt/gx".
    auto executableParent = AbsolutePath(DirName(CleanPath(executableDir)));
    if (!executableParent) return executableParent.error();
    // Example: config path "conf/g.yaml" read from working directory "/srv" gives folder
    // "/srv/conf" and parent "/srv".
    auto configFolder = AbsolutePath(DirName(configPath));
    if (!configFolder) return configFolder.error();
    auto configParent = AbsolutePath(DirName(configFolder.value()));
    if (!configParent) return configParent.error();
    // Each placeholder is replaced at most once.
    replaceFirst(config.FileRelativePrefix, "${configFileFolder}", configFolder.value());
    replaceFirst(config.FileRelativePrefix, "${configFileFolderParent}", configParent.value());
    replaceFirst(config.FileRelativePrefix, "${executableDirParent}", executableParent.value());
  }
  return config;
}

Result<CollectorConfig> ParseCollectorConfig(const std::string& configPath, const std::string& executableDir) {
  // A failure to open or read the file comes back as a system error text such as "open path:
  // reason", without the configuration prefix.
  auto text = readWholeFile(configPath);
  if (!text) return text.error();
  return ParseCollectorConfigText(text.value(), configPath, executableDir);
}

}  // namespace gleanix::models
