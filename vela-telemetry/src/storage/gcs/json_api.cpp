#include "storage/gcs/json_api.hpp"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "storage/url_rules.hpp"
#include "storage/upload_targets.hpp"
#include "utils/endpoints.hpp"
#include "utils/json_writer.hpp"

namespace vela::storage::gcs {

namespace fs = std::filesystem;
namespace http = utils::http;

namespace {

// Consecutive failed chunk attempts after which a resumable upload gives up.
constexpr int kChunkAttempts = 3;
constexpr std::chrono::seconds kReadTimeout{60};

std::string service_error(const http::Response& response) {
  std::string text = fmt::format("HTTP {}", response.status);
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_object() &&
      body["error"].contains("message") && body["error"]["message"].is_string())
    text += ": " + body["error"]["message"].get<std::string>();
  return text;
}

bool retryable(long status) { return status == 408 || status == 429 || status >= 500; }

// Highest byte offset (+1) the service holds, from "Range: bytes=0-N"; 0 without the header.
std::uint64_t persisted_bytes(const http::Response& response) {
  auto range = response.header("range");
  if (!range) return 0;
  auto dash = range->rfind('-');
  if (dash == std::string::npos) return 0;
  try {
    return std::stoull(range->substr(dash + 1)) + 1;
  } catch (const std::exception&) {
    return 0;
  }
}

// The object the service reports after the last byte must be as long as the local file.
void check_final_size(const http::Response& response, std::uint64_t size, const std::string& target) {
  auto object = nlohmann::json::parse(response.body, nullptr, false);
  if (object.is_object() && object.contains("size") && object["size"].is_string() &&
      object["size"].get<std::string>() != std::to_string(size))
    throw StorageError(fmt::format("Upload of {} failed: the service stored {} bytes of {}", target,
                                   object["size"].get<std::string>(), size));
}

}  // namespace

std::string api_endpoint() {
  std::string host = env_value("STORAGE_EMULATOR_HOST");
  if (host.empty()) return std::string("https://") + utils::GCS_HOST;
  if (host.find("://") == std::string::npos) host = "http://" + host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string guess_content_type(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".tar.gz", "application/x-tar"}, {".tgz", "application/x-tar"},  {".tar", "application/x-tar"},
      {".zip", "application/zip"},      {".json", "application/json"},  {".txt", "text/plain"},
      {".csv", "text/csv"},             {".html", "text/html"},         {".xml", "text/xml"},
      {".bz2", "application/x-bzip2"},  {".gz", "application/gzip"},
  };
  const std::string name = file.filename().string();
  for (const auto& [ending, type] : kTypes)
    if (name.size() > std::strlen(ending) && name.compare(name.size() - std::strlen(ending), std::string::npos, ending) == 0)
      return type;
  return "application/octet-stream";
}

JsonApiClient::JsonApiClient(http::Transport& transport, Credentials& credentials, std::string endpoint)
    : transport_(transport), credentials_(credentials), endpoint_(std::move(endpoint)) {}

http::Response JsonApiClient::send(http::Request& request, const std::string& target) {
  // The token goes to the API's own origin only (a session URL could name another host).
  if (origin_of(request.url) == origin_of(endpoint_)) {
    if (auto authorization = credentials_.authorization()) {
      require_secure_url(request.url, "an access token");
      request.headers.emplace_back("Authorization", *authorization);
    }
  }
  // A service that stops answering fails the upload instead of hanging it.
  request.read_timeout = kReadTimeout;
  try {
    return transport_.perform(request);
  } catch (const http::TransportError& e) {
    throw StorageError(fmt::format("Upload of {} failed: {}", target, e.what()));
  }
}

void JsonApiClient::upload_file(const std::string& bucket, const std::string& object,
                                const fs::path& local_file, std::uint64_t simple_limit,
                                std::uint64_t chunk_size) {
  if (bucket.empty()) throw StorageError("The bucket name is empty");
  if (object.empty()) throw StorageError("The object name for " + local_file.string() + " is empty");
  std::error_code ec;
  const std::uint64_t size = fs::file_size(local_file, ec);
  if (ec) throw StorageError("Cannot read " + local_file.string() + ": " + ec.message());
  if (size <= simple_limit)
    simple_upload(bucket, object, local_file, size);
  else
    resumable_upload(bucket, object, local_file, size, chunk_size);
}

void JsonApiClient::simple_upload(const std::string& bucket, const std::string& object,
                                  const fs::path& local_file, std::uint64_t size) {
  const std::string target = "gs://" + bucket + "/" + object;
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}", endpoint_,
                            percent_encode(bucket), percent_encode(object));
  request.headers = {{"Content-Type", guess_content_type(local_file)}};
  request.body_file = local_file;
  request.body_length = size;
  const auto response = send(request, target);
  if (response.status != 200) throw StorageError(fmt::format("Upload of {} failed: {}", target, service_error(response)));
  check_final_size(response, size, target);
}

void JsonApiClient::resumable_upload(const std::string& bucket, const std::string& object,
                                     const fs::path& local_file, std::uint64_t size,
                                     std::uint64_t chunk_size) {
  const std::string target = "gs://" + bucket + "/" + object;
  const std::string content_type = guess_content_type(local_file);

  http::Request start;
  start.method = "POST";
  start.url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=resumable", endpoint_, percent_encode(bucket));
  start.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                   {"X-Upload-Content-Type", content_type},
                   {"X-Upload-Content-Length", std::to_string(size)}};
  start.body = utils::dump_json({{"contentType", content_type}, {"name", object}}, utils::JsonLayout::tight());
  const auto started = send(start, target);
  const auto session = started.header("location");
  if (started.status != 200 || !session || session->empty())
    throw StorageError(fmt::format("Upload of {} failed: {}", target,
                                   started.status == 200 ? "no upload session was given" : service_error(started)));

  std::uint64_t offset = 0;
  int failures = 0;
  std::string last_failure;
  while (true) {
    if (failures >= kChunkAttempts)
      throw StorageError(fmt::format("Upload of {} failed after {} attempts: {}", target, failures, last_failure));
    const std::uint64_t length = std::min(chunk_size, size - offset);
    http::Request chunk;
    chunk.method = "PUT";
    chunk.url = *session;
    chunk.headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size)}};
    chunk.body_file = local_file;
    chunk.body_offset = offset;
    chunk.body_length = length;

    http::Response answer;
    bool failure_counted = false;
    try {
      answer = send(chunk, target);
    } catch (const StorageError& e) {
      // The connection broke: ask the session how much it holds before going on.
      ++failures;
      failure_counted = true;
      last_failure = e.what();
      http::Request status;
      status.method = "PUT";
      status.url = *session;
      status.headers = {{"Content-Range", fmt::format("bytes */{}", size)}};
      try {
        answer = send(status, target);
      } catch (const StorageError& e2) {
        last_failure = e2.what();
        continue;
      }
    }
    if (answer.status == 200 || answer.status == 201) {
      check_final_size(answer, size, target);
      return;
    }
    if (answer.status == 308) {
      const std::uint64_t held = persisted_bytes(answer);
      if (held > size)
        throw StorageError(fmt::format("Upload of {} failed: the service reports more bytes than sent", target));
      // The session never gives back bytes it confirmed: a shrinking range is a broken session.
      if (held < offset)
        throw StorageError(fmt::format("Upload of {} failed: the service's range went back from {} to {} bytes",
                                       target, offset, held));
      if (held > offset) {
        failures = 0;
      } else if (!failure_counted) {
        // Nothing of the chunk was kept: a failed attempt, or such a session would loop for ever.
        ++failures;
        last_failure = fmt::format("the service kept none of the bytes from offset {}", offset);
      }
      offset = held;
      if (offset == size)
        throw StorageError(fmt::format("Upload of {} failed: the service holds every byte but did not finish the object", target));
      continue;
    }
    if (retryable(answer.status)) {
      ++failures;
      last_failure = service_error(answer);
      continue;
    }
    throw StorageError(fmt::format("Upload of {} failed: {}", target, service_error(answer)));
  }
}

}  // namespace vela::storage::gcs
