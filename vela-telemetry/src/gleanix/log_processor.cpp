/*
 * Processes the gathered files of one configuration entry into a workspace folder. The constructor
 * reads every setting once from the collector mapping and the entry's common configuration.
 * process wraps process_files so that any failure becomes status 1 for that label. For each file,
 * process_files copies it (or keeps only its last lines when it is too large), redacts the copy,
 * runs the per-file hook and hands the copy to the shared forwarder, checking for a stop request
 * between files. The launcher also uses CollectionStopped and stop_if_requested between
 * workspaces.
 */
#include "gleanix/log_processor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "gleanix/archiver.hpp"
#include "gleanix/event_processor.hpp"
#include "gleanix/auxiliary_program.hpp"
#include "gleanix/file_anonymizer.hpp"
#include "gleanix/paths.hpp"
#include "utils/logging.hpp"
#include "utils/stop_signal.hpp"
#include "utils/unique_fd.hpp"

namespace vela::gleanix {
namespace fs = std::filesystem;
namespace {

const utils::Logger kLog("gleanix.log_processor");
// 2^20 bytes; with the default fileSizeLimitInMB of 50, files above 52,428,800 bytes are cut to
// their last lines.
constexpr long long kMegabyte = 1048576;

// Copies content and permission bits, in bounded memory.
void copy_content_and_mode(const fs::path& from, const fs::path& to) {
  const utils::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw std::runtime_error(fmt::format("Cannot read '{}': {}", from.string(), std::strerror(errno)));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw std::runtime_error(fmt::format("Cannot examine '{}': {}", from.string(), std::strerror(errno)));
  // The copy is created with mode 0600 so that only its owner can read it until the content is in
  // place; the source's permission bits are applied at the end.
  utils::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) throw std::runtime_error(fmt::format("Cannot write '{}': {}", to.string(), std::strerror(errno)));
  bool fallback = false;
  for (;;) {
    // Asks the kernel to copy up to 1 GiB per call. The null offsets advance both file positions,
    // and a return of 0 means the end of the source.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean the kernel copy is unavailable here, for example across file systems.
      // Because the file positions moved with each successful call, the read/write loop below
      // continues from where the kernel copy stopped.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      throw std::runtime_error(fmt::format("Cannot copy '{}': {}", from.string(), std::strerror(errno)));
    }
  }
  if (fallback) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(fmt::format("Cannot read '{}': {}", from.string(), std::strerror(errno)));
      if (n == 0) break;
      // write may take fewer bytes than asked, so the rest of the chunk is written until nothing
      // is left.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw std::runtime_error(fmt::format("Cannot write '{}': {}", to.string(), std::strerror(errno)));
        off += w;
      }
    }
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0)
    throw std::runtime_error(fmt::format("Cannot set the mode of '{}': {}", to.string(), std::strerror(errno)));
  // Closing is checked because a write error can first be reported on close.
  if (out.close() != 0) throw std::runtime_error(fmt::format("Cannot write '{}': {}", to.string(), std::strerror(errno)));
}

std::string lower(std::string s) {
  // Converting through unsigned char keeps bytes above 127 valid input to tolower. The result
  // names the label folder, so "Kernel" becomes "kernel".
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

CollectionStopped::CollectionStopped()
    : std::runtime_error(fmt::format("Collection stopped by signal {}; its unfinished workspace is removed", utils::stop_signal())) {}

void stop_if_requested() {
  if (utils::stop_requested()) throw CollectionStopped();
}

LogProcessor::LogProcessor(std::shared_ptr<const CollectedFilesHolder> files, const Config& collector,
                           std::vector<std::string> requested_labels, EventProcessor* event_processor,
                           fs::path substitution_script)
    : files_(std::move(files)),
      requested_labels_(std::move(requested_labels)),
      event_processor_(event_processor),
      substitution_script_(std::move(substitution_script)) {
  // Keys read here without a default take whatever get_bool_key and get_text return for an absent
  // key. compressFormat defaults to "zip", fileSizeLimitInMB to 50, numberOfLinesToKeepOnLimit to
  // 1000000, rules to an empty list and useFullPath to true.
  use_perl_script_ = collector.get_bool_key("usePerlScriptForAnonymization");
  use_external_compression_ = collector.get_bool_key("useExternalCommandForCompression");
  process_file_script_ = collector.get_text("processFileScript");
  compress_format_ = collector.get_text("compressFormat", "zip");
  delete_one_by_one_ = collector.get_bool_key("deleteProcessedTempFilesOneByOne");
  rules_ = collector.get_key("rules", Value::array());
  file_size_limit_mb_ = to_int(collector.get_int_key("fileSizeLimitInMB", 50), "fileSizeLimitInMB");
  lines_to_keep_ = to_int(collector.get_int_key("numberOfLinesToKeepOnLimit", 1000000), "numberOfLinesToKeepOnLimit");
  const Config& entry = files_->get_common_config();
  label_ = entry.get_text("label");
  folder_prefix_ = entry.get_text("folderPrefix");
  mandatory_ = entry.get_bool_key("mandatory");
  skip_label_from_path_ = entry.get_bool_key("skipLabelFromPath");
  use_full_path_ = entry.get_bool_key("useFullPath", true);
  skip_anonymization_ = entry.get_bool_key("skipAnonymization");
  compress_ = entry.get_bool_key("compress");
}

std::pair<std::string, int> LogProcessor::process(const fs::path& workspace_folder) const {
  try {
    process_files(workspace_folder);
    return {label_, 0};
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Error during file processing. {}", e.what()));
  } catch (...) {
    kLog.error("Error during file processing.");
  }
  return {label_, 1};
}

void LogProcessor::process_files(const fs::path& workspace_folder) const {
  if (workspace_folder.empty()) throw std::runtime_error("Destionation (workspace) folder parameter is required!");
  // Mandatory entries always run, and an empty label list runs every entry. Otherwise an entry
  // runs only when its label was requested exactly, with case kept.
  if (!mandatory_ && !requested_labels_.empty() &&
      std::find(requested_labels_.begin(), requested_labels_.end(), label_) == requested_labels_.end())
    return;

  const fs::path prefix_folder = join_inside(workspace_folder, folder_prefix_);
  // The label folder takes the lower-cased label; folderPrefix "sys" and label "Kernel" give
  // workspace/sys/kernel.
  const fs::path destination_folder = skip_label_from_path_ ? prefix_folder : join_inside(prefix_folder, lower(label_));
  // A label such as "." or ".." names no folder of its own.
  const bool own_folder = destination_folder != workspace_folder && (skip_label_from_path_ || destination_folder != prefix_folder);
  // Redaction needs rules that are truthy and an entry that does not skip anonymization.
  const bool redact = !skip_anonymization_ && truthy(rules_);

  for (const auto& file : files_->get_files()) {
    stop_if_requested();
    kLog.debug(fmt::format("process file: {}", file.get_abs_path()));
    const fs::path source(file.get_abs_path());
    // With useFullPath, the source's path below the root is kept, so /var/log/app/x.log lands at
    // destination_folder/var/log/app/x.log; otherwise only x.log is kept.
    fs::path destination = use_full_path_ ? join_inside(destination_folder, source.relative_path().string())
                                          : join_inside(destination_folder, source.filename().string());
    fs::create_directories(destination.parent_path());
    struct stat st;
    // A path that can no longer be examined, such as one removed since it was gathered, is skipped
    // the same way.
    if (::stat(file.get_path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // A folder or a device caught by a wildcard holds no log lines of its own.
      kLog.debug(fmt::format("skipping '{}' as it is not a regular file", file.get_abs_path()));
      continue;
    }
    try {
      copy_or_tail(file, destination);
      if (redact) FileAnonymizer(destination, rules_, label_, use_perl_script_, substitution_script_).redact();
    } catch (...) {
      // A copy that could not be redacted (or was cut short) holds exactly what redaction is
      // there to hide: it must not reach the archive.
      std::error_code ec;
      fs::remove(destination, ec);
      throw;
    }
    // The hook runs after redaction, with the copy's path and the label as its arguments.
    if (!process_file_script_.empty()) run_auxiliary({process_file_script_, destination.string(), label_});
    // The forwarder receives the label, the original path and the redacted copy.
    if (event_processor_) event_processor_->process(label_, file.get_abs_path(), destination);
    // Removing each copy right after its hand-off keeps the workspace from holding all copies at
    // once; a removal error throws here.
    if (delete_one_by_one_) fs::remove(destination);
  }

  if (compress_ && !own_folder) {
    // Packing "the label folder" would pack and remove the whole workspace.
    kLog.warning(fmt::format("Label '{}' has no folder of its own in the workspace; its files are not packed separately", label_));
  } else if (compress_) {
    kLog.debug(fmt::format("Compressionn is enabled for folder: {}", destination_folder.string()));
    Archiver(destination_folder, destination_folder, compress_format_, true, use_external_compression_).make_archive();
  }
}

void LogProcessor::copy_or_tail(const CollectedFile& file, const fs::path& destination) const {
  struct stat st;
  if (::stat(file.get_path().c_str(), &st) != 0)
    throw std::runtime_error(fmt::format("Cannot examine '{}': {}", file.get_path(), std::strerror(errno)));
  kLog.debug(fmt::format("File '{}' size in Bytes is: {} Bytes", file.get_path(), st.st_size));
  // The size is read at this moment, so a file that grew since gathering can now cross the limit.
  if (static_cast<long long>(st.st_size) > file_size_limit_mb_ * kMegabyte) {
    kLog.debug(fmt::format("File '{}' is larger than {} MB, only the last {} lines will be processed.", file.get_path(),
                           file_size_limit_mb_, lines_to_keep_));
    // tail writes the last lines_to_keep_ lines straight into the destination.
    run_auxiliary_to_file({"tail", "-n", std::to_string(lines_to_keep_), file.get_path()}, destination);
  } else {
    copy_content_and_mode(file.get_path(), destination);
  }
}

}  // namespace vela::gleanix
