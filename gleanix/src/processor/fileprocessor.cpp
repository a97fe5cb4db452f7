#include "processor/fileprocessor.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "processor/anonymizer.hpp"
#include "processor/archiver.hpp"
#include "processor/log.hpp"
#include "processor/progress.hpp"

extern char** environ;

namespace gleanix::processor {

using models::Error;
using models::MaybeError;
using models::SystemErrorText;

namespace {

// The program that cuts a file to its last lines, found on the search path.
constexpr const char* kTailProgram = "tail";
// Reads of a chunk smaller than this go through a buffer of this size (see readChunk).
constexpr size_t kReadBuffer = 4096;
constexpr size_t kCopyBuffer = 1024 * 1024;

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now, reporting the failure (a delayed write error shows up here).
  int close() {
    int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

MaybeError writeAll(int fd, const std::string& path, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{SystemErrorText("write", path, errno)};
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return std::nullopt;
}

int createDest(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }

MaybeError closeDest(Fd& dest, const std::string& path) {
  if (dest.close() != 0) return Error{SystemErrorText("close", path, errno)};
  return std::nullopt;
}

// Hands out the file in chunks of at most `chunk` bytes. A chunk of 4096 bytes or more is one
// read straight from the file; a smaller one is served from a 4096-byte buffer refilled when
// empty, so its chunk boundaries follow that buffer.
class ChunkReader {
 public:
  ChunkReader(int fd, size_t chunk) : fd_(fd), chunk_(chunk) {
    if (chunk_ < kReadBuffer) buffer_.resize(kReadBuffer);
  }
  // Bytes read into `out` (0 at end of file), or -1 with errno set.
  ssize_t next(char* out) {
    if (chunk_ >= kReadBuffer) return readOnce(out, chunk_);
    if (begin_ == end_) {
      ssize_t n = readOnce(buffer_.data(), kReadBuffer);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t take = std::min(chunk_, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, take);
    begin_ += take;
    return static_cast<ssize_t>(take);
  }

 private:
  ssize_t readOnce(char* out, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd_, out, size);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  int fd_;
  size_t chunk_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "unknown wait status " + std::to_string(status);
}

// The last `lines` lines of `source` into `dest`, by the system's tail, started without a shell.
// Its complaint on standard error goes to the log; the error is its exit status.
MaybeError tailInto(const std::string& source, const std::string& dest, int64_t lines) {
  Fd out(createDest(dest));
  if (out.fd < 0) return Error{SystemErrorText("open", dest, errno)};
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error{SystemErrorText("pipe", kTailProgram, errno)};
  Fd errRead(errPipe[0]);
  Fd errWrite(errPipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
  std::string count = std::to_string(lines);
  std::vector<char*> argv = {const_cast<char*>(kTailProgram), const_cast<char*>("-n"), count.data(),
                             const_cast<char*>(source.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, kTailProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  errWrite.close();
  if (rc != 0) return Error{std::string("exec: \"") + kTailProgram + "\": " + std::strerror(rc)};
  std::string complaint;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(errRead.fd, buf, sizeof buf);
    if (n > 0) {
      if (complaint.size() < 64 * 1024) complaint.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file: tail has closed its standard error
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{SystemErrorText("wait", kTailProgram, errno)};
  }
  while (!complaint.empty() && complaint.back() == '\n') complaint.pop_back();
  if (!complaint.empty()) Log().Debug(complaint);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error{waitStatusText(status)};
  return closeDest(out, dest);
}

std::vector<RuleMatcher> matchersOf(const std::vector<models::AnyonymizationRule>& rules) {
  std::vector<RuleMatcher> out;
  for (const auto& r : rules) {
    if (!r.Regex) continue;
    out.push_back({r.Regex->code(), r.Regex->extra(), r.Replacement});
  }
  return out;
}

}  // namespace

MaybeError preCheckFileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return Error{"It could be file '" + path + "' does not exist!"};
  return std::nullopt;
}

MaybeError cleanupPreProcessedFiles(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  Log().Debugf("Removing file: {}", path);
  if (::unlink(path.c_str()) != 0) return Error{SystemErrorText("remove", path, errno)};
  return std::nullopt;
}

models::Result<int64_t> copy(const std::string& source, const std::string& dest) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return Error{SystemErrorText("stat", source, errno)};
  if (!S_ISREG(st.st_mode)) return Error{source + " is not a regular file"};
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return Error{SystemErrorText("open", source, errno)};
  Fd out(createDest(dest));
  if (out.fd < 0) return Error{SystemErrorText("open", dest, errno)};

  int64_t copied = 0;
  // In-kernel copy first; fall back to read and write where the file systems do not allow it.
  bool kernelCopy = true;
  for (;;) {
    if (kernelCopy) {
      ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, kCopyBuffer * 16, 0);
      if (n > 0) {
        copied += n;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if ((errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) &&
          copied == 0) {
        kernelCopy = false;
        continue;
      }
      int err = errno;
      // The error belongs to whichever side failed; a full disk is the destination's.
      bool writeSide = err == ENOSPC || err == EDQUOT || err == EFBIG;
      return Error{SystemErrorText(writeSide ? "write" : "read", writeSide ? dest : source, err)};
    }
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
      ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error{SystemErrorText("read", source, errno)};
      }
      if (n == 0) break;
      if (auto err = writeAll(out.fd, dest, buffer.data(), static_cast<size_t>(n))) return *err;
      copied += n;
    }
    break;
  }
  if (auto err = closeDest(out, dest)) return *err;
  return copied;
}

MaybeError copyOrTail(const std::string& source, const std::string& dest, int64_t limitBytes, int64_t linesToKeep) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return Error{SystemErrorText("stat", source, errno)};
  if (limitBytes != 0 && st.st_size > limitBytes) return tailInto(source, dest, linesToKeep);
  auto copied = copy(source, dest);
  if (!copied) return copied.error();
  return std::nullopt;
}

namespace {

// The chunk buffer of a worker thread, kept between files (see Redactor) and never zero-filled.
char* threadChunkBuffer(size_t size) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < size) {
    buffer.reset();
    capacity = 0;
    buffer.reset(new char[size]);
    capacity = size;
  }
  return buffer.get();
}

// Redacts the open `in` (named `inName`) into DestFileName.
MaybeError redactInto(int inFd, const std::string& inName, const models::FileObject& file, int64_t chunkSize) {
  Fd out(createDest(file.DestFileName));
  if (out.fd < 0) return Error{SystemErrorText("open", file.DestFileName, errno)};

  // A file smaller than one chunk needs no more buffer than its own size: chunks come out the same.
  struct stat st;
  size_t chunk = static_cast<size_t>(chunkSize);
  size_t bufferSize = chunk;
  if (::fstat(inFd, &st) == 0 && S_ISREG(st.st_mode) && chunk >= kReadBuffer) {
    bufferSize = std::min<size_t>(chunk, std::max<size_t>(static_cast<size_t>(st.st_size), 1));
    ::posix_fadvise(inFd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  char* buffer = nullptr;
  try {
    buffer = threadChunkBuffer(std::max(bufferSize, size_t{1}));
  } catch (const std::bad_alloc&) {
    return Error{"cannot allocate a redaction buffer of " + std::to_string(bufferSize) + " bytes"};
  }

  ChunkReader reader(inFd, std::min(chunk, std::max(bufferSize, size_t{1})));
  Redactor redactor(matchersOf(file.Rules));
  for (;;) {
    ssize_t n = reader.next(buffer);
    if (n < 0) return Error{SystemErrorText("read", inName, errno)};
    if (n == 0) break;
    std::string error;
    std::string_view redacted;
    try {
      redacted = redactor.apply(std::string_view(buffer, static_cast<size_t>(n)), error);
    } catch (const std::bad_alloc&) {
      return Error{"out of memory while redacting " + inName};
    }
    if (!error.empty()) return Error{error};
    if (auto err = writeAll(out.fd, file.DestFileName, redacted.data(), redacted.size())) return err;
  }
  return closeDest(out, file.DestFileName);
}

}  // namespace

MaybeError RedactFile(const models::FileObject& file, int64_t chunkSize) {
  Log().Debugf("Start anonymization for {}", file.DestFileName);
  if (chunkSize <= 0) return Error{"the redaction chunk size must be positive, got " + std::to_string(chunkSize)};
  Fd in(::open(file.TempFileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return Error{SystemErrorText("open", file.TempFileName, errno)};
  return redactInto(in.fd, file.TempFileName, file, chunkSize);
}

MaybeError processFile(const models::FileObject& file, const models::CollectorConfig& config) {
  if (file.TempFileName.empty()) {
    Log().Infof("Copying {} to {}", file.FileName, file.DestFileName);
    return copyOrTail(file.FileName, file.DestFileName, config.FileLimitBytes, config.NumberOfLinesToKeepOnLimit);
  }
  Log().Infof("Copying {} to {}", file.FileName, file.TempFileName);
  struct stat st;
  if (::stat(file.FileName.c_str(), &st) != 0) return Error{SystemErrorText("stat", file.FileName, errno)};
  const bool tail = config.FileLimitBytes != 0 && st.st_size > config.FileLimitBytes;
  if (tail || !S_ISREG(st.st_mode)) {
    if (auto err = copyOrTail(file.FileName, file.TempFileName, config.FileLimitBytes, config.NumberOfLinesToKeepOnLimit))
      return err;
    return RedactFile(file, config.BytesBufferSizeForAnonymiziation);
  }
  // A whole regular file is redacted straight from its source: the intermediate copy would
  // hold the same bytes and only cost a pass over them.
  Log().Debugf("Start anonymization for {}", file.DestFileName);
  if (config.BytesBufferSizeForAnonymiziation <= 0)
    return Error{"the redaction chunk size must be positive, got " + std::to_string(config.BytesBufferSizeForAnonymiziation)};
  Fd in(::open(file.FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return Error{SystemErrorText("open", file.FileName, errno)};
  return redactInto(in.fd, file.FileName, file, config.BytesBufferSizeForAnonymiziation);
}

FileProcessorJobResult process(int worker, const FileProcessorJob& job) {
  const models::FileObject& file = job.File;
  Log().Debugf(" {} - file processing: {}", worker, file.FileName);
  std::string result = kResultOK;
  MaybeError err = preCheckFileExists(file.FileName);
  if (!err) {
    err = processFile(file, *job.Config);
    // A copy cut short (full disk, read error) must not travel in the bundle as if it were whole.
    if (err && !file.DestFileName.empty()) ::unlink(file.DestFileName.c_str());
  }
  if (err) result = "ERROR " + file.FileName + " - " + err->message;
  if (auto cleanup = cleanupPreProcessedFiles(file.TempFileName)) Log().Debugf("Cleanup error: {}", cleanup->message);
  if (result == kResultOK && file.FileConfigs.Compress) {
    if (auto archiveErr = ArchiveSingleFile(file.DestFileName, true))
      Log().Debugf("Archive error for {}: {}", file.DestFileName, archiveErr->message);
  }
  return {file.FileName, file.FileConfigs.Label, result, job.Workspace ? job.Workspace->Name : ""};
}

void FileProcessor(int worker, std::latch& done, std::vector<FileProcessorJobResult>& results,
                   std::shared_mutex& resultsLock, Channel<FileProcessorJob>& jobs) {
  while (auto job = jobs.Receive()) {
    if (job->Workspace) ProgressStage("workspace " + job->Workspace->Name);
    auto result = process(worker, *job);
    struct stat st;
    ProgressFileDone(::stat(job->File.FileName.c_str(), &st) == 0 ? st.st_size : 0);
    {
      std::unique_lock lock(resultsLock);
      results.push_back(result);
    }
    if (job->Finished) job->Finished(result);
  }
  done.count_down();
}

}  // namespace gleanix::processor
