#pragma once
// Client settings pointing at a local S3 double, with a small environment table instead of the
// process environment, and helpers shared by the S3 tests.
#include <map>
#include <random>
#include <string>

#include "s3_double.hpp"
#include "storage/s3/client.hpp"
#include "testkit/temp_dir.hpp"

namespace s3test {

using Env = std::map<std::string, std::string>;

inline vela::storage::s3::EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// Access keys the double knows, an endpoint, no shared files, no metadata service.
inline Env env_for(const std::string& endpoint) {
  return {{"AWS_ENDPOINT_URL", endpoint},
          {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
          {"AWS_SECRET_ACCESS_KEY", "test/secret+key"},
          {"AWS_REGION", "us-east-1"},
          {"HOME", "/nonexistent"},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

// Small parts so multipart uploads stay small; back-off short enough not to slow tests down.
inline vela::storage::s3::ClientOptions options_for(Env env) {
  vela::storage::s3::ClientOptions options;
  options.env = lookup(std::move(env));
  options.retry.base_delay = std::chrono::milliseconds(1);
  options.multipart_threshold = 64 * 1024;
  options.part_size = 64 * 1024;
  options.max_concurrency = 4;
  options.download_concurrency = 4;
  options.connect_timeout = std::chrono::seconds(5);
  return options;
}

// Bytes that differ at every offset, so a part out of place shows.
inline std::string pattern_bytes(size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  return data;
}

}  // namespace s3test
