#pragma once
// Object uploads through the Cloud Storage JSON API: one request for small files, a resumable
// session in chunks for large ones. The file is streamed from disk, never held in memory.
#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/gcs/credentials.hpp"
#include "utils/http_transport.hpp"

namespace vela::storage::gcs {

// Files up to this size go in one request; larger ones through a resumable session.
inline constexpr std::uint64_t SIMPLE_UPLOAD_LIMIT = 8 * 1024 * 1024;
// Bytes per resumable chunk; the service wants multiples of 256 KiB.
inline constexpr std::uint64_t RESUMABLE_CHUNK_SIZE = 32 * 1024 * 1024;

// "https://" and the public host, or the emulator of STORAGE_EMULATOR_HOST ("host:port" or a URL).
std::string api_endpoint();

// Content type recorded with the object, guessed from the file name.
std::string guess_content_type(const std::filesystem::path& file);

class JsonApiClient {
 public:
  JsonApiClient(utils::http::Transport& transport, Credentials& credentials,
                std::string endpoint = api_endpoint());

  // Stores the local file as bucket/object; throws StorageError unless the service confirms the
  // whole object.
  void upload_file(const std::string& bucket, const std::string& object,
                   const std::filesystem::path& local_file,
                   std::uint64_t simple_limit = SIMPLE_UPLOAD_LIMIT,
                   std::uint64_t chunk_size = RESUMABLE_CHUNK_SIZE);

 private:
  utils::http::Response send(utils::http::Request& request, const std::string& target);
  void simple_upload(const std::string& bucket, const std::string& object,
                     const std::filesystem::path& local_file, std::uint64_t size);
  void resumable_upload(const std::string& bucket, const std::string& object,
                        const std::filesystem::path& local_file, std::uint64_t size,
                        std::uint64_t chunk_size);

  utils::http::Transport& transport_;
  Credentials& credentials_;
  std::string endpoint_;
};

}  // namespace vela::storage::gcs
