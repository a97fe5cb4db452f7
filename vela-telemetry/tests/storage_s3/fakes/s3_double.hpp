#pragma once
// An S3 service on loopback for tests: path-style addressing, every request's SigV4 signature
// recomputed and checked, objects and multipart uploads kept in memory, bucket encryption and
// lifecycle answers, and faults on cue (AES256 refused, throttling).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sigv4_check.hpp"

namespace httplib {
class Server;
}

namespace s3fake {

struct StoredObject {
  std::string data;        // empty when bodies are not kept
  std::uint64_t size = 0;
  std::string encryption;  // value of x-amz-server-side-encryption, if any
};

struct Options {
  std::string region = "us-east-1";
  std::vector<KnownKey> keys = {{"AKIDTEST", "test/secret+key", ""}};
  bool keep_bodies = true;  // false: count bytes only (large uploads in benchmarks)
  int page_size = 1000;
  int threads = 32;
  // Both set: serve https with this certificate and key (PEM files).
  std::string tls_cert_file, tls_key_file;
};

class S3Double {
 public:
  explicit S3Double(Options options = {});
  ~S3Double();
  S3Double(const S3Double&) = delete;
  S3Double& operator=(const S3Double&) = delete;

  int port() const { return port_; }
  std::string endpoint() const {
    return (options_.tls_cert_file.empty() ? "http://" : "https://") + std::string("127.0.0.1:") +
           std::to_string(port_);
  }

  void create_bucket(const std::string& bucket);
  void put(const std::string& bucket, const std::string& key, const std::string& data);
  std::optional<StoredObject> object(const std::string& bucket, const std::string& key) const;
  std::vector<std::string> keys(const std::string& bucket) const;

  // Cues.
  void refuse_aes256(const std::string& bucket);
  void set_encryption(const std::string& bucket, const std::string& xml);
  void set_lifecycle(const std::string& bucket, const std::string& xml);
  void throttle_next(int requests);  // answered 503 SlowDown
  // Multipart parts arrive but get no answer until released; waits until `count` are held.
  void hold_parts();
  bool wait_for_held_parts(int count);
  void release_parts();
  // Object downloads send their headers and the first half of the body, then nothing more until
  // released (or the double ends); waits until `count` downloads stall.
  void stall_downloads();
  bool wait_for_stalled_downloads(int count);
  void release_downloads();
  // CompleteMultipartUpload answers 200 with this body instead of its result document.
  void complete_answer(const std::string& body);

  // What happened.
  int multipart_started() const { return started_.load(); }
  int multipart_aborted() const { return aborted_.load(); }
  int multipart_open() const;
  // "PUT /bucket/key?partNumber=1&uploadId=..." for every request that passed the signature check,
  // and "REFUSED <code>" for those that did not.
  std::vector<std::string> journal() const;

 private:
  struct Upload {
    std::string bucket, key, encryption;
    std::map<int, std::pair<std::string, StoredObject>> parts;  // number -> (etag, part)
  };
  struct Bucket {
    std::map<std::string, StoredObject> objects;
    std::optional<std::string> encryption_xml, lifecycle_xml;
    bool refuse_aes256 = false;
  };

  void serve();
  void record(const std::string& line);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> journal_;
  std::atomic<int> throttle_{0};
  std::atomic<int> started_{0}, aborted_{0};
  std::atomic<int> next_upload_{1};
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool holding_ = false;
  int held_ = 0;
  bool stalling_ = false;
  int stalled_ = 0;
  std::optional<std::string> complete_answer_;

  friend struct Handlers;
};

}  // namespace s3fake
