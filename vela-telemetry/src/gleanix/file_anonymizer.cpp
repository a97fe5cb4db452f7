/*
 * Redacts one collected file in place with the configured rules that apply to a given label. The
 * constructor filters the rule list; redact then either compiles the rules and rewrites the file
 * line by line into a hidden temporary file in the same folder, renamed over the original with its
 * permission bits, or writes the rules as s/// lines to a temporary list and runs the substitution
 * script with perl. With no matching rules the file is left untouched.
 */
#include "gleanix/file_anonymizer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "gleanix/auxiliary_program.hpp"
#include "gleanix/redaction_rule.hpp"
#include "gleanix/text_lines.hpp"
#include "utils/logging.hpp"
#include "utils/program_runner.hpp"
#include "utils/unique_fd.hpp"

namespace vela::gleanix {
namespace {

const utils::Logger kLog("gleanix.anonymizer");

// A missing or null key throws; any other value is taken as its text, so a numeric pattern becomes
// its digits.
std::string rule_text(const Value& rule, const char* key) {
  if (!rule.contains(key) || rule.at(key).is_null())
    throw std::runtime_error(fmt::format("Redaction rule without '{}': {}", key, to_text(rule)));
  return to_text(rule.at(key));
}

// One part of a "s/PATTERN/REPLACEMENT/gi" line: a "/" of the rule's own would end the part
// early and turn the rest of the rule into the replacement, so it is written "\/" (one that is
// already escaped stays as written). A line break would split the rule over two lines.
std::string substitution_part(const Value& rule, const char* key) {
  const std::string text = rule_text(rule, key);
  if (text.find_first_of("\r\n") != std::string::npos)
    throw std::runtime_error(fmt::format("Redaction rule '{}' holds a line break: {}", key, to_text(rule)));
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash and the character after it are copied together, so "a\/b" stays as written while
    // "a/b" becomes "a\/b"; a trailing lone backslash would escape the closing "/" and is
    // rejected.
    if (text[i] == '\\') {
      if (i + 1 == text.size())
        throw std::runtime_error(fmt::format("Redaction rule '{}' ends with a lone backslash: {}", key, to_text(rule)));
      out += text[i];
      out += text[++i];
      continue;
    }
    if (text[i] == '/') out += '\\';
    out += text[i];
  }
  return out;
}

// A private temporary file in `dir`; removed again unless released.
struct TempFile {
  std::string path;
  utils::UniqueFd fd;
  // The leading "." hides the file, and mkostemp fills in the X's and creates it readable only by
  // its owner; being in the target's own folder lets rename replace the target.
  TempFile(const std::filesystem::path& dir, const std::string& stem) {
    path = (dir / ("." + stem + ".XXXXXX")).string();
    fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) throw std::runtime_error(fmt::format("Cannot create a temporary file in '{}': {}", dir.string(), std::strerror(errno)));
  }
  // Whatever path is still set is removed, so a failure before the rename leaves the original file
  // untouched and no leftover copy.
  ~TempFile() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
  // Closing can report a write error the earlier writes did not, so its result is checked.
  void close_fd() {
    if (fd.close() != 0) throw std::runtime_error(fmt::format("Cannot write '{}': {}", path, std::strerror(errno)));
  }
};

}  // namespace

std::filesystem::path default_substitution_script() {
  // For a program at <prefix>/bin/<name> the script is <prefix>/files/replace_strings.pl when that
  // folder exists; otherwise files/ below the working folder is used.
  if (const auto exe = utils::running_program()) {
    std::error_code ec;
    auto installed = exe->parent_path().parent_path() / "files";
    if (std::filesystem::is_directory(installed, ec)) return installed / "replace_strings.pl";
  }
  return std::filesystem::path("files") / "replace_strings.pl";
}

FileAnonymizer::FileAnonymizer(std::filesystem::path file, const Value& rules, const std::string& label, bool use_script,
                               std::filesystem::path script)
    : file_(std::move(file)), use_script_(use_script), script_(std::move(script)) {
  // Null means no rules; a rule without "labels" applies to every label, while one with a list
  // applies only when some entry's text equals `label`.
  if (rules.is_null()) return;
  if (!rules.is_array()) throw std::runtime_error("Configuration 'rules' must be a list");
  for (const auto& rule : rules) {
    if (!rule.is_object()) throw std::runtime_error(fmt::format("Redaction rule is not a mapping: {}", to_text(rule)));
    if (rule.contains("labels")) {
      const Value& labels = rule.at("labels");
      if (!labels.is_array()) throw std::runtime_error(fmt::format("'labels' of a redaction rule must be a list: {}", to_text(rule)));
      bool listed = std::any_of(labels.begin(), labels.end(), [&](const Value& l) { return to_text(l) == label; });
      if (!listed) continue;
    }
    rules_.push_back(rule);
  }
}

void FileAnonymizer::redact() const {
  if (rules_.empty()) return;
  if (use_script_) {
    redact_with_script();
  } else {
    redact_built_in();
  }
}

void FileAnonymizer::redact_built_in() const {
  kLog.debug(fmt::format("Run anonymization on file (built-in): {}", file_.string()));
  std::vector<RedactionRule> compiled;
  // All rules are compiled before any file is created, so a rejected pattern throws with the file
  // untouched.
  for (const auto& rule : rules_) compiled.emplace_back(rule_text(rule, "pattern"), rule_text(rule, "replacement"));

  // The mode is read now and put on the replacement later, because the temporary file starts with
  // owner-only permissions.
  struct stat st;
  if (::stat(file_.c_str(), &st) != 0)
    throw std::runtime_error(fmt::format("Cannot examine '{}': {}", file_.string(), std::strerror(errno)));
  LineReader reader(file_);
  TempFile out(file_.parent_path(), file_.filename().string());
  {
    BufferedWriter writer(out.fd.get(), out.path);
    std::string line, scratch;
    bool terminated = false;
    while (reader.next(line, terminated)) {
      for (const auto& rule : compiled) {
        // Trailing whitespace is stripped before every rule, and every output line ends with "\n"
        // whether or not the input line had one.
        rstrip_whitespace(line);
        if (rule.substitute(line, scratch)) line.swap(scratch);
      }
      line += '\n';
      writer.write(line);
    }
    writer.flush();
  }
  if (::fchmod(out.fd.get(), st.st_mode & 07777) != 0)
    throw std::runtime_error(fmt::format("Cannot set the mode of '{}': {}", out.path, std::strerror(errno)));
  out.close_fd();
  // Within one folder rename replaces the original in a single step, so readers see either the old
  // or the redacted file.
  if (::rename(out.path.c_str(), file_.c_str()) != 0)
    throw std::runtime_error(fmt::format("Cannot replace '{}': {}", file_.string(), std::strerror(errno)));
  // The temporary name no longer exists, so it is cleared to keep the destructor from unlinking
  // anything.
  out.path.clear();
}

void FileAnonymizer::redact_with_script() const {
  kLog.debug(fmt::format("Run anonymization on file (perl script): {}", file_.string()));
  kLog.debug(fmt::format("Perl script location for anonymization: {}", script_.string()));
  std::string substitutions;
  // Rules are joined with line breaks, one case-insensitive global substitution each: pattern
  // "secret" with replacement "xxx" becomes "s/secret/xxx/gi".
  for (const auto& rule : rules_) {
    if (!substitutions.empty()) substitutions += '\n';
    substitutions += fmt::format("s/{}/{}/gi", substitution_part(rule, "pattern"), substitution_part(rule, "replacement"));
  }
  std::error_code ec;
  // On error the directory lookup yields an empty path, and the list file is then created in the
  // working folder; it is removed when this function returns.
  TempFile list(std::filesystem::temp_directory_path(ec), "gleanix-substitutions");
  {
    BufferedWriter writer(list.fd.get(), list.path);
    writer.write(substitutions);
    writer.flush();
  }
  list.close_fd();
  const auto result = run_auxiliary({"perl", script_.string(), "-nb", "-nq", "-S", list.path, "-f", file_.string()});
  // The script refuses the whole list when one rule is invalid and then leaves the file as it
  // was: unredacted, so that is a failure of this file, never a success.
  if (!result.succeeded()) {
    // The message names the signal or exit status and the first line of the script's standard
    // error, if there is one.
    const std::string how = result.signal != 0 ? fmt::format("signal {}", result.signal) : fmt::format("exit status {}", result.exit_status);
    const std::string reason = result.standard_error.substr(0, result.standard_error.find('\n'));
    throw std::runtime_error(fmt::format("Redaction script failed on '{}' with {}{}{}", file_.string(), how,
                                         reason.empty() ? "" : ": ", reason));
  }
  kLog.debug("Running external command with successful response.");
}

}  // namespace vela::gleanix
