#include "processor/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <atomic>
#include <thread>

#include "logging/logger.hpp"
#include "models/paths.hpp"
#include "processor/anonymizer.hpp"
#include "processor/archiver.hpp"
#include "processor/fileprocessor.hpp"
#include "processor/interrupt.hpp"
#include "processor/progress.hpp"
#include "processor/log.hpp"
#include "processor/resources.hpp"
#include "processor/workspace_plan.hpp"

namespace gleanix::processor {

using models::Error;
using models::MaybeError;

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kMetadataFileMode = 0644;

// Creates `path` and its missing parents with `mode`; failures are left for later steps to meet.
void makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), mode);
  }
}

// Numbers as the metadata files have always shown them: integers as written, floats in their
// shortest form, with an exponent only below 1e-6 or from 1e21 on.
MaybeError appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return Error{"unsupported value: " + std::to_string(v)};
  char buf[64];
  double a = std::fabs(v);
  bool scientific = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (scientific) {
    // e-07 -> e-7, keeping at least one exponent digit.
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
  return std::nullopt;
}

MaybeError encode(std::string& out, const nlohmann::json& v, int depth) {
  auto newline = [&](int level) {
    out += "\n ";  // every line after the first starts with one space ...
    out.append(static_cast<size_t>(level), ' ');  // ... and one more per level
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return std::nullopt;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return std::nullopt;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return std::nullopt;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return std::nullopt;
    case nlohmann::json::value_t::number_float: return appendFloat(out, v.get<double>());
    case nlohmann::json::value_t::string: out += logging::JsonQuote(v.get_ref<const std::string&>()); return std::nullopt;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return std::nullopt;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (auto err = encode(out, e, depth + 1)) return err;
      }
      newline(depth);
      out += ']';
      return std::nullopt;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return std::nullopt;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {  // members are kept sorted by key
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        out += logging::JsonQuote(key);
        out += ": ";
        if (auto err = encode(out, value, depth + 1)) return err;
      }
      newline(depth);
      out += '}';
      return std::nullopt;
    }
    default: return Error{"unsupported value"};
  }
}

// Writes a metadata file whole; a file that could not be written completely is removed rather
// than left half-written inside the bundle.
MaybeError writeMetadataFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMetadataFileMode);
  if (fd < 0) return Error{models::SystemErrorText("open", path, errno)};
  const char* p = content.data();
  size_t left = content.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = errno;
  if (!err) return std::nullopt;
  ::unlink(path.c_str());
  return Error{models::SystemErrorText("write", path, err)};
}

// A metadata file named by the configuration, held inside the workspace whatever "../" the name
// holds; nothing when the name names no file there.
std::optional<std::string> metadataPath(const models::Workspace& ws, const std::string& name) {
  std::string path = models::JoinInside(ws.TempDir, name);
  if (path == models::CleanPath(ws.TempDir)) {
    Log().Errorf("Metadata file name '{}' names no file inside workspace {}", name, ws.Name);
    return std::nullopt;
  }
  return path;
}

// Workers for `jobs` jobs: the configured number (below 2 meaning 1), but never more than there
// is work for.
unsigned workerCount(int64_t configured, size_t jobs) {
  const uint64_t wanted = configured < 2 ? 1u : static_cast<uint64_t>(configured);
  return static_cast<unsigned>(std::min<uint64_t>(wanted, jobs));
}

// Starts `count` workers running `body(workerNumber, done)`, sends every job in order, closes the
// channel and waits until every worker has drained it. Fewer workers than asked are fine when
// the system refuses more threads; none at all is an error.
template <typename Job, typename Body>
MaybeError runPool(int64_t configured, Channel<Job>& channel, const std::vector<Job>& jobs, Body body) {
  const unsigned count = workerCount(configured, jobs.size());
  if (count == 0) return std::nullopt;
  std::latch done(count);
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&, i] { body(static_cast<int>(i), done); });
    } catch (const std::system_error& e) {
      Log().Errorf("Cannot start worker {}: {}", i, e.what());
      done.count_down(count - i);
      break;
    }
  }
  if (workers.empty()) return Error{"cannot start any worker thread"};
  for (const auto& job : jobs) channel.Send(job);
  channel.Close();
  done.wait();
  for (auto& w : workers) w.join();
  return std::nullopt;
}

// Packing a workspace while its files are processed gives the same archive as packing it after,
// unless something still changes once a file is done: the per-file and label-folder archives
// of entries with "compress", or a second job writing the same copy.
bool packWhileProcessing(const std::vector<models::Workspace>& plan) {
  std::set<std::string> copies;
  for (const auto& ws : plan)
    for (const auto& [label, files] : ws.FilesPerLabel)
      for (const auto& f : files)
        if (f.FileConfigs.Compress || !copies.insert(f.DestFileName).second) return false;
  return true;
}

// The workspace results file of `ws`, from the results finished so far.
void writeResultsFile(const models::Workspace& ws, const std::vector<FileProcessorJobResult>& results,
                      const models::CollectorConfig& config) {
  auto encoded = EncodeMetadataJson(WorkspaceResultsDocument(ws.Name, results, config.WorkspaceMetadataExtraFields));
  if (!encoded) return;
  const auto path = metadataPath(ws, config.WorkspaceMetadataFileName);
  if (!path) return;
  if (auto err = writeMetadataFile(*path, encoded.value())) Log().Errorf("Error during writing file: {} , {}", *path, err->message);
}

}  // namespace

models::Result<std::string> EncodeMetadataJson(const nlohmann::json& value) {
  std::string out;
  if (auto err = encode(out, value, 0)) return *err;
  return out;
}

nlohmann::json WorkspaceResultsDocument(const std::string& workspaceName,
                                        const std::vector<FileProcessorJobResult>& results,
                                        const std::map<std::string, std::string>& extraFields) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : results) {
    if (r.WorkspaceName != workspaceName) continue;
    list.push_back({{"file", r.FileName}, {"label", r.Label}, {"result", r.Result}});
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["results"] = std::move(list);
  doc["workspace"] = workspaceName;
  for (const auto& [key, value] : extraFields) doc[key] = value;
  return doc;
}

MaybeError ProcessWorkspaces(const std::vector<models::Workspace>& plan, const std::string& outputFolder,
                             const models::CollectorConfig& config) {
  // 1. Folders. Each is this run's own until it is archived: a stop signal removes it.
  const std::string tempFolder = models::JoinPath(outputFolder, kTempFolderName);
  RemoveWhenEmptyOnInterrupt(tempFolder);
  std::vector<std::unique_ptr<RemoveOnInterrupt>> ownFolders;
  for (const auto& ws : plan) {
    ownFolders.push_back(std::make_unique<RemoveOnInterrupt>(ws.TempDir));
    Log().Infof("Processing workspace: {}", ws.Name);
    Log().Debugf("Creating temp forlder for workspace: {}", ws.TempDir);
    makeFolders(ws.TempDir, kFolderMode);
    for (const auto& [label, files] : ws.FilesPerLabel) {
      Log().Debugf("Creating required directories for {}", label);
      for (const auto& f : files) makeFolders(f.WorkDirectory, kFolderMode);
    }
  }

  // 2. Additional metadata file.
  if (!config.AdditionalWorkspaceMetadataFileName.empty()) {
    auto encoded = EncodeMetadataJson(config.AdditionalWorkspaceMetadata);
    std::string content;
    if (encoded) {
      content = encoded.value();
    } else {
      Log().Debugf("Error during marshalling content: {} , {}", config.AdditionalWorkspaceMetadata.dump(),
                   encoded.error().message);
    }
    for (const auto& ws : plan) {
      const auto path = metadataPath(ws, config.AdditionalWorkspaceMetadataFileName);
      if (!path) continue;
      if (auto err = writeMetadataFile(*path, content)) Log().Debugf("Error during writing file: {} , {}", *path, err->message);
    }
  }

  // 3. File jobs, in plan order. The rules' JIT code gets its per-thread stacks before any worker matches.
  std::vector<FileProcessorJob> fileJobs;
  std::vector<size_t> jobsPerWorkspace;
  for (const auto& ws : plan) {
    auto shared = std::make_shared<const models::Workspace>(models::Workspace{{}, ws.Name, ws.Size, ws.RootWorkDir, ws.TempDir});
    const size_t before = fileJobs.size();
    for (const auto& [label, files] : ws.FilesPerLabel) {
      Log().Infof("Adding log processor jobs for label {}", label);
      for (const auto& f : files) {
        for (const auto& rule : f.Rules)
          if (rule.Regex) prepareJitStack(rule.Regex->extra());
        fileJobs.push_back({f, shared, &config, {}});
      }
    }
    jobsPerWorkspace.push_back(fileJobs.size() - before);
  }

  const int64_t archivers = config.WorkspaceWorkers;
  std::vector<FileProcessorJobResult> results;
  std::shared_mutex resultsLock;
  // Every job yields a result, so whether results files are written is known before any runs.
  const bool writeResults = !fileJobs.empty() && config.IncludeWorkspaceMetadata;

  // Workspace archives are packed while the files are processed, each file as soon as it is
  // done, so that compression and redaction share the cores instead of taking turns. A
  // workspace's feed closes when its last file is done and its results file is written.
  const bool streamed = config.Compress && packWhileProcessing(plan);
  std::vector<WorkspaceArchiverJobResult> workspaceResults;
  std::vector<WorkspaceArchiverJob> workspaceJobs;
  std::vector<std::shared_ptr<CompletedFiles>> feeds;
  std::vector<std::atomic<size_t>> unfinished(plan.size());
  if (streamed) {
    for (size_t i = 0; i < plan.size(); ++i) {
      feeds.push_back(std::make_shared<CompletedFiles>());
      unfinished[i] = jobsPerWorkspace[i];
      if (jobsPerWorkspace[i] == 0) {
        if (writeResults) writeResultsFile(plan[i], results, config);
        feeds[i]->Close();
      }
    }
    size_t job = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
      for (size_t k = 0; k < jobsPerWorkspace[i]; ++k, ++job) {
        fileJobs[job].Finished = [&, i, dest = fileJobs[job].File.DestFileName](const FileProcessorJobResult& r) {
          if (r.Result == kResultOK) feeds[i]->Push(dest);
          if (--unfinished[i] > 0) return;
          if (writeResults) {
            std::shared_lock lock(resultsLock);
            writeResultsFile(plan[i], results, config);
          }
          feeds[i]->Close();
        };
      }
    }
  }
  auto workspaceJobList = [&](const std::vector<std::shared_ptr<CompletedFiles>>& feedsOf) {
    std::vector<WorkspaceArchiverJob> jobs;
    for (size_t i = 0; i < plan.size(); ++i)
      jobs.push_back({plan[i].Name, outputFolder, plan[i].TempDir, config.DeleteProcessedTempFiles,
                      config.IntegrityManifest, feedsOf.empty() ? nullptr : feedsOf[i]});
    return jobs;
  };
  std::mutex workspaceResultsLock;
  Channel<WorkspaceArchiverJob> workspaceChannel;
  MaybeError packError;
  auto packWorkspaces = [&] {
    packError = runPool(archivers, workspaceChannel, workspaceJobs, [&](int worker, std::latch& done) {
      ArchiveWorkspaceProcessor(worker, done, workspaceResults, workspaceResultsLock, workspaceChannel);
    });
  };
  std::thread packer;
  if (streamed) {
    workspaceJobs = workspaceJobList(feeds);
    try {
      packer = std::thread(packWorkspaces);
    } catch (const std::system_error&) {
      // No thread for it: the workspaces are packed after processing, from their closed feeds.
    }
  }
  // Whatever way processing ends, the packer gets every feed closed and is waited for; a
  // workspace whose processing did not finish gets no archive.
  struct PackerEnd {
    std::vector<std::shared_ptr<CompletedFiles>>& feeds;
    std::thread& packer;
    ~PackerEnd() {
      for (auto& f : feeds) f->Abandon();  // no effect on a feed already closed
      if (packer.joinable()) packer.join();
    }
  } packerEnd{feeds, packer};

  // 4. File processing.
  ProgressStart(fileJobs.size());
  struct ProgressEnd {
    ~ProgressEnd() { ProgressFinish(); }
  } progressEnd;
  {
    Channel<FileProcessorJob> channel;
    auto err = runPool(config.LogProcessorWorkers, channel, fileJobs, [&](int worker, std::latch& done) {
      FileProcessor(worker, done, results, resultsLock, channel);
    });
    if (err) return err;
  }

  // 5. Results file per workspace (written as each workspace finished, when packed meanwhile).
  if (!streamed && writeResults) {
    for (const auto& ws : plan) writeResultsFile(ws, results, config);
  }

  // 6. Label folders of entries that ask for compression.
  std::set<std::string> labelFolders;
  for (const auto& ws : plan)
    for (const auto& [label, files] : ws.FilesPerLabel)
      for (const auto& f : files)
        if (f.FileConfigs.Compress && !f.LabelDirectory.empty()) labelFolders.insert(f.LabelDirectory);
  if (!labelFolders.empty()) {
    std::vector<LabelArchiverJob> jobs;
    for (const auto& folder : labelFolders) jobs.push_back({folder});
    std::vector<LabelArchiverJobResult> labelResults;
    std::mutex lock;
    Channel<LabelArchiverJob> channel;
    if (auto err = runPool(archivers, channel, jobs, [&](int worker, std::latch& done) {
          ArchiveLabelProcessor(worker, done, labelResults, lock, channel);
        }))
      return err;
  }

  // 7. Workspace archives (already on their way when packed during processing).
  if (streamed) {
    if (packer.joinable()) {
      packer.join();
    } else {
      packWorkspaces();
    }
  } else if (config.Compress) {
    workspaceJobs = workspaceJobList({});
    packWorkspaces();
  }
  if (packError) return packError;

  // 8. Temporary folder: this run's workspaces, then "tmp" itself only when no other run that
  // shares the output folder still works in it.
  if (config.DeleteProcessedTempFiles) {
    for (const auto& ws : plan) {
      std::error_code ec;
      std::filesystem::remove_all(ws.TempDir, ec);
    }
    ::rmdir(tempFolder.c_str());
  }

  // 9. Page cache.
  if (config.FreePageCacheOnFinish) {
    if (auto err = freePageCache()) Log().Debug(err->message);
  }

  // A workspace without its archive means the bundle is incomplete: say so instead of succeeding.
  std::string failed;
  for (const auto& r : workspaceResults) {
    if (r.Result == kResultOK) continue;
    if (!failed.empty()) failed += "; ";
    failed += r.WorkspaceName + ": " + r.Result;
  }
  if (!failed.empty()) return Error{"Archiving workspaces failed - " + failed};
  return std::nullopt;
}

}  // namespace gleanix::processor
