/*
 * Runs the managed S3 transfers on short-lived jthread pools that share a FirstFailure. A large
 * upload is split into parts, which workers claim by number from an atomic counter; the upload is
 * then completed or aborted. Downloads pass through a mutex-guarded queue that the calling thread
 * fills one job at a time, and only while a worker is free. Both paths check the stop signal
 * between jobs. Once the pool has joined, they rethrow either Stopped or the first recorded
 * failure.
 */
#include "storage/s3/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "storage/upload_targets.hpp"
#include "utils/logging.hpp"
#include "utils/stop_signal.hpp"
#include "utils/transfer_progress.hpp"

namespace vela::storage::s3 {

namespace fs = std::filesystem;

namespace {

const utils::Logger kLog("storage.s3.transfer");

// S3 takes at most this many parts in one multipart upload.
constexpr std::uint64_t kMaxParts = 10000;

// Remembers the first failure of a group of workers and tells the others to stop.
class FirstFailure {
 public:
  // Only the first exception is kept. failed_ is set under the lock, but workers read it without
  // the lock so they can poll it cheaply.
  void record(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
    failed_ = true;
  }
  bool failed() const { return failed_.load(); }
  // Does nothing when no failure was recorded.
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
};

// After a stop request the stop is what the caller sees, not the failures it caused in flight.
void rethrow_first(const FirstFailure& failure) {
  if (utils::stop_requested()) throw Stopped(utils::stop_signal());
  failure.rethrow();
}

void multipart_upload(Client& client, const std::string& bucket, const std::string& key,
                      const fs::path& file, std::uint64_t size, ServerSideEncryption sse) {
  const auto& options = client.options();
  // The configured part size grows when needed so the part count stays within kMaxParts. For
  // example, a 100000-byte file with part_size 8 would need 12500 parts, so parts become
  // (100000+9999)/10000 = 10 bytes, giving 10000 parts.
  const std::uint64_t part_size =
      std::max<std::uint64_t>(options.part_size, (size + kMaxParts - 1) / kMaxParts);
  const int part_count = static_cast<int>((size + part_size - 1) / part_size);
  const std::string upload_id = client.create_multipart_upload(bucket, key, sse);
  kLog.debug(fmt::format("Multipart upload of {} to {} in {} parts", file.string(), key, part_count));

  // Each worker writes only the slot of the part number it claimed, so the vector needs no lock.
  // Slot n-1 holds part n, which keeps the parts in order for completion.
  std::vector<CompletedPart> parts(static_cast<size_t>(part_count));
  std::atomic<int> next_part{1};
  FirstFailure failure;
  auto worker = [&](int index) {
    utils::set_thread_name(fmt::format("s3-upload-{}", index));
    while (!failure.failed()) {
      if (utils::stop_requested()) {
        failure.record(std::make_exception_ptr(Stopped(utils::stop_signal())));
        return;
      }
      // fetch_add hands out each part number once; a number past part_count means all the work has
      // been claimed.
      const int number = next_part.fetch_add(1);
      if (number > part_count) return;
      const std::uint64_t offset = static_cast<std::uint64_t>(number - 1) * part_size;
      // The last part takes the remainder: 25 bytes in parts of 10 give parts of 10, 10 and 5
      // bytes.
      const std::uint64_t length = std::min(part_size, size - offset);
      try {
        parts[static_cast<size_t>(number - 1)] = {
            number, client.upload_part(bucket, key, upload_id, number, file, offset, length)};
      } catch (...) {
        failure.record(std::current_exception());
      }
    }
  };
  // At least one worker, and never more workers than parts.
  const int workers = std::clamp(options.max_concurrency, 1, part_count);
  {
    // The jthreads join when this block ends, so everything below runs only after every worker has
    // stopped.
    std::vector<std::jthread> pool;
    for (int i = 0; i < workers; ++i) pool.emplace_back(worker, i + 1);
  }

  // A stop that arrives after the last part was claimed still prevents completion.
  if (utils::stop_requested() && !failure.failed())
    failure.record(std::make_exception_ptr(Stopped(utils::stop_signal())));
  if (!failure.failed()) {
    try {
      client.complete_multipart_upload(bucket, key, upload_id, parts);
      return;
    } catch (...) {
      failure.record(std::current_exception());
    }
  }
  // Leave no parts behind on the service; the upload's own failure is what the caller sees.
  try {
    client.abort_multipart_upload(bucket, key, upload_id);
    kLog.debug(fmt::format("Aborted multipart upload {} of {}", upload_id, key));
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Could not abort multipart upload {} of {}: {}", upload_id, key, e.what()));
  }
  // A failure is always recorded by this point, so this call throws either Stopped or that
  // failure.
  rethrow_first(failure);
}

}  // namespace

void upload_file(Client& client, const std::string& bucket, const std::string& key,
                 const fs::path& file, ServerSideEncryption sse) {
  std::error_code ec;
  // A missing or unreadable file fails here, before any request is made.
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) throw StorageError(fmt::format("Cannot read {}: {}", file.string(), ec.message()));
  // Files up to the threshold go in one PUT; larger files take the multipart path.
  if (size <= client.options().multipart_threshold) {
    client.put_object(bucket, key, file, sse);
    return;
  }
  multipart_upload(client, bucket, key, file, size, sse);
}

void download_file(Client& client, const std::string& bucket, const std::string& key,
                   const fs::path& destination) {
  try {
    // The transport writes to a temporary name next to the destination and renames it only once
    // the whole object has arrived.
    client.get_object(bucket, key, destination);
  } catch (const std::exception& e) {
    // The key and destination are put in front of the message so the caller can tell which object
    // failed.
    throw StorageError(fmt::format("{} to {}: {}", key, destination.string(), e.what()));
  }
}

void download_files(Client& client, const std::string& bucket, const std::vector<Download>& files) {
  if (files.empty()) return;
  utils::TransferProgress progress(files.size());
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<const Download*> queue;
  bool closed = false;
  // Counts the workers waiting for a job. The hand-off loop pushes a job only while idle exceeds
  // the number of jobs already queued, so the queue never holds more jobs than there are waiting
  // workers.
  int idle = 0;
  FirstFailure failure;

  auto worker = [&](int index) {
    utils::set_thread_name(fmt::format("s3-download-{}", index));
    for (;;) {
      const Download* job;
      {
        std::unique_lock lock(mutex);
        ++idle;
        // Announcing itself idle wakes the hand-off loop, which may be waiting for a free worker.
        changed.notify_all();
        changed.wait(lock, [&] { return closed || !queue.empty(); });
        --idle;
        // A wake-up with an empty queue can only mean closed, so the worker exits. Jobs still
        // queued are taken before that happens.
        if (queue.empty()) return;
        job = queue.front();
        queue.pop_front();
      }
      // After a failure, jobs already taken are dropped instead of run, so the queue drains and
      // the workers reach the close.
      if (failure.failed()) continue;
      try {
        download_file(client, bucket, job->key, job->destination);
        progress.file_done();
      } catch (...) {
        failure.record(std::current_exception());
      }
    }
  };

  // Between 1 and 64 workers, and never more than there are files.
  const int workers = std::clamp(client.options().download_concurrency, 1,
                                 static_cast<int>(std::min<size_t>(files.size(), 64)));
  std::vector<std::jthread> pool;
  for (int i = 0; i < workers; ++i) pool.emplace_back(worker, i + 1);
  // Hand each download to a free worker in key order, so the log reads in that order.
  for (const auto& file : files) {
    std::unique_lock lock(mutex);
    // Waits for a free worker, or for a failure that ends the hand-off early.
    changed.wait(lock, [&] { return idle > static_cast<int>(queue.size()) || failure.failed(); });
    // Checked once per file, so a stop is noticed between hand-offs.
    if (utils::stop_requested()) failure.record(std::make_exception_ptr(Stopped(utils::stop_signal())));
    if (failure.failed()) break;
    kLog.debug(fmt::format("Download file from S3 - bucket: {}, object key: {}, destination: {}",
                           bucket, file.key, file.destination.string()));
    queue.push_back(&file);
    changed.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    // Set under the lock so that no waiting worker misses the wake-up.
    closed = true;
    changed.notify_all();
  }
  // Clearing the pool joins every worker before the outcome is decided.
  pool.clear();
  rethrow_first(failure);
}

}  // namespace vela::storage::s3
