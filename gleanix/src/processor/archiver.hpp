#pragma once
// Archives: tar (ustar headers, PAX records only where a field does not fit) inside one gzip
// member at level 6 whose header has no name, a zero time and OS code 255. Three kinds: a single
// processed file, a label folder, a whole workspace.
#include <condition_variable>
#include <deque>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/error.hpp"
#include "processor/workspace.hpp"

struct archive;

namespace gleanix::processor {

struct LabelArchiverJob {
  std::string Folder;
};

struct LabelArchiverJobResult {
  std::string LabelFolder;
  std::string Result;  // "OK" or "ERROR <text>"
};

// Files of a workspace that are complete while others are still being processed, so that the
// workspace is packed during processing instead of after it. The processing side pushes each
// finished file and closes the feed once the workspace folder holds everything it will hold.
class CompletedFiles {
 public:
  void Push(std::string path);
  void Close();
  // Closes the feed as incomplete, unless it is closed already: the archive being packed from
  // it then fails and is removed.
  void Abandon();
  bool Abandoned();
  // The next finished file, waiting for one; nothing once closed and drained.
  std::optional<std::string> Next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> paths_;
  bool closed_ = false;
  bool abandoned_ = false;
};

struct WorkspaceArchiverJob {
  std::string WorkspaceName;
  std::string RootWorkFolder;  // the output folder
  std::string TempFolder;      // the workspace folder
  bool DeleteProcessedFiles = false;
  bool IntegrityManifest = false;  // add kManifestName listing every other entry
  // When set, the files it hands out are packed as they come, then the rest of the folder.
  std::shared_ptr<CompletedFiles> Completed;
};

struct WorkspaceArchiverJobResult {
  std::string WorkspaceName;
  std::string Result;  // "OK" or "ERROR <text>"
};

// <path>.tar.gz holding one entry named after the file; the file is removed when asked.
models::MaybeError ArchiveSingleFile(const std::string& path, bool deleteSource);
// <folder>.tar.gz beside the folder, entries "<folder name>/<relative path>"; the folder is removed.
models::MaybeError ArchiveLabelFolder(const std::string& folder);
// The last entry of a workspace archive with the integrity manifest: one "sha256sum" line per
// other entry, so that the unpacked bundle checks with "sha256sum -c".
inline constexpr const char* kManifestName = "manifest.sha256";

// <outputFolder>/<workspace name>.tar.gz, entries relative to the workspace folder; the folder is
// removed when asked. With `completed`, the files it hands out go in first, as they finish (those
// outside the workspace folder are left out, as a walk of it would), and what else the folder
// holds once the feed is closed goes in after them.
models::MaybeError ArchiveWorkspace(const std::string& workspaceFolder, const std::string& outputFolder,
                                    bool deleteSource, bool withManifest = false,
                                    CompletedFiles* completed = nullptr);

// Complete archives written to an open file descriptor.
models::MaybeError createArchiveFromSingleFile(const std::string& path, int outFd, bool skipRoot);
models::MaybeError createArchiveFromMultipleFiles(const std::map<std::string, std::string>& entries, int outFd,
                                                  bool skipRoot);
// One regular-file entry from `path` (symbolic links followed). With skipRoot the entry name loses
// everything up to and including its first "/".
models::MaybeError addToArchive(struct archive* tarWriter, const std::string& path, const std::string& entryName,
                                bool skipRoot);

// The pool workers of the label-folder and workspace stages.
void ArchiveLabelProcessor(int worker, std::latch& done, std::vector<LabelArchiverJobResult>& results,
                           std::mutex& resultsLock, Channel<LabelArchiverJob>& jobs);
void ArchiveWorkspaceProcessor(int worker, std::latch& done, std::vector<WorkspaceArchiverJobResult>& results,
                               std::mutex& resultsLock, Channel<WorkspaceArchiverJob>& jobs);

LabelArchiverJobResult archiveLabelFolderProcess(int worker, const std::string& folder);
WorkspaceArchiverJobResult archiveWorkspaceProcess(int worker, const WorkspaceArchiverJob& job);

// Compressors per archive: one per core.
unsigned archiveCompressorThreads();

// The archive's gzip layer: one member, written by `threads` compressors in parallel as
// independent deflate blocks joined in order.
class GzipStream {
 public:
  // `name` names the output in error texts.
  GzipStream(int fd, std::string name, unsigned threads);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Both return the first error met so far (a failed write stays failed).
  models::MaybeError Write(const char* data, size_t size);
  // The free rest of the block being gathered. Bytes read straight into it and then passed to
  // Write at that same address are taken without a copy.
  std::span<char> Space();
  models::MaybeError Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gleanix::processor
