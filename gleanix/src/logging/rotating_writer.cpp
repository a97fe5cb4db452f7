/*
 * Appends log lines to one file and rotates it by size: when the next line would pass maxBytes,
 * the file is renamed to "stem-stamp.ext" with a UTC millisecond stamp and a fresh file takes its
 * place. The file is opened lazily on the first Write; fd_, size_ and refused_ are the shared
 * state, all touched under mutex_. Backups are pruned by count and by age whenever a file is
 * opened or rotated. A symbolic link at the log path stops logging for the rest of the run.
 */
#include "logging/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

namespace gleanix::logging {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kNewFileMode = 0644;
// Applied by chmod only to the folder's last component; intermediate folders keep their default
// mode.
constexpr mode_t kDirectoryMode = 0744;

// "2024-01-31T08-15-00.123", the time stamp of a backup name (UTC).
std::string backupStamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return out;
}

// Parses a backup stamp back; false when `text` is not exactly one.
bool parseBackupStamp(const std::string& text, std::chrono::system_clock::time_point& when) {
  // The stamp is exactly 23 characters, and a trailing %c match would make the count 8, so
  // anything longer or shorter is not a backup.
  int year, month, day, hour, minute, second, millis;
  char tail;
  if (text.size() != 23 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &year, &month, &day, &hour, &minute, &second,
                  &millis, &tail) != 7) {
    return false;
  }
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm reads the fields as UTC, undoing gmtime_r in backupStamp.
  when = std::chrono::system_clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(millis);
  return true;
}

bool writeAll(int fd, std::string_view data, int64_t& written) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Bytes count even when a later write fails, so size_ matches what reached the file.
    written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(fs::path path, RotationPolicy policy)
    : path_(std::move(path)), policy_(policy) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::BackupName(const fs::path& path, std::chrono::system_clock::time_point when) {
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();
  return (path.parent_path() / (stem + "-" + backupStamp(when) + ext)).string();
}

void RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  // Dropped rather than rotated: a line larger than maxBytes would overflow even an empty file.
  if (static_cast<int64_t>(line.size()) > policy_.maxBytes) return;  // could never fit
  if (fd_ < 0 && !openExistingOrNew(line.size())) return;
  // Example maxBytes 100, size_ 90, a 20-byte line: 110 > 100, so the file rotates and the line
  // starts the new one.
  if (size_ + static_cast<int64_t>(line.size()) > policy_.maxBytes && !openNew()) return;
  writeAll(fd_, line, size_);
}

bool RotatingFileWriter::openExistingOrNew(size_t entryBytes) {
  if (refused_) return false;
  pruneBackups();
  struct stat st {};
  // A failure other than a missing file drops this entry; fd_ stays closed, so the next Write
  // tries again.
  if (::lstat(path_.c_str(), &st) != 0) {
    return errno == ENOENT && openNew();
  }
  if (S_ISLNK(st.st_mode)) return refuse(ELOOP);
  // Uses >= where Write uses >, so an old file the entry would fill exactly is rotated at once.
  if (st.st_size + static_cast<int64_t>(entryBytes) >= policy_.maxBytes) return openNew();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  // O_NOFOLLOW catches a link put in place after the lstat above.
  if (fd < 0 && errno == ELOOP) return refuse(ELOOP);
  // Renames the unusable file away and creates a new one.
  if (fd < 0) return openNew();  // the old file is unusable: start a fresh one
  fd_ = fd;
  size_ = st.st_size;
  return true;
}

bool RotatingFileWriter::refuse(int err) {
  // A link planted where the log goes would make a privileged run append to (or rotate) whatever
  // it points at. Say so once and log nowhere for the rest of the run.
  refused_ = true;
  const std::string line = "gleanix: not logging to " + path_.string() + ": " +
                           (err == ELOOP ? std::string("it is a symbolic link") : std::strerror(err)) + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  return false;
}

bool RotatingFileWriter::openNew() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared first, so any failure below leaves no descriptor and the next Write retries through
    // openExistingOrNew.
    fd_ = -1;
  }
  std::error_code ec;
  if (path_.has_parent_path() && !fs::exists(path_.parent_path(), ec)) {
    fs::create_directories(path_.parent_path(), ec);
    if (!ec) ::chmod(path_.parent_path().c_str(), kDirectoryMode);
  }
  mode_t mode = kNewFileMode;
  struct stat old {};
  const bool replacing = ::lstat(path_.c_str(), &old) == 0;
  if (replacing && S_ISLNK(old.st_mode)) return refuse(ELOOP);
  if (replacing) {
    // The new file keeps the old file's permission bits, still subject to the process umask.
    mode = old.st_mode & 07777;
    const std::string backup = BackupName(path_, std::chrono::system_clock::now());
    if (::rename(path_.c_str(), backup.c_str()) != 0) return false;
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0 && errno == ELOOP) return refuse(ELOOP);
  if (fd < 0) return false;
  // Only root may give the file to another owner; elsewhere the new file belongs to the writing
  // user.
  if (replacing && ::geteuid() == 0) {
    [[maybe_unused]] int ignored = ::fchown(fd, old.st_uid, old.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  if (replacing) pruneBackups();
  return true;
}

void RotatingFileWriter::pruneBackups() {
  const std::string prefix = path_.stem().string() + "-";
  const std::string ext = path_.extension().string();
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");

  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point when;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Keeps only names "stem-" + stamp + ext whose stamp parses; for app.log, "app-x.log" is left
    // untouched.
    if (name.size() <= prefix.size() + ext.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    Backup backup{it->path(), {}};
    if (parseBackupStamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()), backup.when)) {
      backups.push_back(std::move(backup));
    }
  }
  // Newest first, so the index counts how many newer backups exist.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });

  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * policy_.maxAgeDays;
  for (size_t i = 0; i < backups.size(); ++i) {
    // Either limit at 0 is off; with maxBackups 3 and five backups, the two oldest are removed.
    const bool surplus = policy_.maxBackups > 0 && i >= static_cast<size_t>(policy_.maxBackups);
    const bool tooOld = policy_.maxAgeDays > 0 && backups[i].when < cutoff;
    if (surplus || tooOld) fs::remove(backups[i].path, ec);
  }
}

}  // namespace gleanix::logging
