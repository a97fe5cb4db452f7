#pragma once
// A log file that rotates by size: when an entry would take it past the limit, the file is moved
// to "<name>-<UTC time>.<ext>" beside it and a new one started; old backups are pruned by count
// and by the age in their names. Opened lazily at the first entry, never through a symbolic link.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace gleanix::logging {

struct RotationPolicy {
  int64_t maxBytes = 20 * 1024 * 1024;
  int maxBackups = 5;
  int maxAgeDays = 28;
};

class RotatingFileWriter : public Writer {
 public:
  explicit RotatingFileWriter(std::filesystem::path path, RotationPolicy policy = {});
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes one entry; an entry that cannot be written (or is larger than the limit) is dropped.
  void Write(std::string_view line) override;

  // Backup file name for a rotation at `when`: "gleanix.log" -> "gleanix-2024-01-31T08-15-00.123.log".
  static std::string BackupName(const std::filesystem::path& path,
                                std::chrono::system_clock::time_point when);

 private:
  bool openExistingOrNew(size_t entryBytes);
  bool openNew();
  bool refuse(int err);
  void pruneBackups();

  std::filesystem::path path_;
  RotationPolicy policy_;
  std::mutex mutex_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool refused_ = false;  // the path was a symbolic link: no file logging in this run
};

}  // namespace gleanix::logging
