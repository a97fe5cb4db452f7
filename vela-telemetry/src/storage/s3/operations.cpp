/*
 * Implements the four S3 commands, each on a Client built for that call from the region and
 * options. upload runs the shared upload loop and wraps each file's failure in a StorageError that
 * names the file and its key. pull first lists every key under the prefix, page by page. It then
 * creates folders for folder-marker keys, maps file keys to contained local destinations, drops
 * keys that land on an already claimed path, and hands the whole list to download_files in listing
 * order. check_encryption and get_lifecycle each make one service call and log the rendered
 * result.
 */
#include <fmt/format.h>

#include <map>
#include <system_error>

#include "storage/s3/s3.hpp"
#include "storage/s3/transfer.hpp"
#include "storage/upload_targets.hpp"
#include "utils/logging.hpp"

namespace vela::storage::s3 {

namespace fs = std::filesystem;

namespace {

const utils::Logger kLog("storage.s3");

constexpr const char* kEncryptionNotFound = "ServerSideEncryptionConfigurationNotFoundError";

// Without encryption this makes a single attempt. With encryption it tries AES256 first, and any
// failure other than Stopped leads to one retry with KMS, whose own failure propagates.
void upload_one(Client& client, const std::string& bucket, const fs::path& file,
                const std::string& key, bool encryption) {
  if (!encryption) {
    upload_file(client, bucket, key, file, ServerSideEncryption::None);
    return;
  }
  try {
    upload_file(client, bucket, key, file, ServerSideEncryption::Aes256);
  } catch (const Stopped&) {
    // A stop request has to end the command instead of falling through to the KMS retry.
    throw;
  } catch (const std::exception& e) {
    kLog.debug(fmt::format("Upload with AES256 encryption failed: {}", e.what()));
    kLog.info("As AES256 default encryption failed, try to upload with KMS based encryption.");
    upload_file(client, bucket, key, file, ServerSideEncryption::AwsKms);
  }
}

// Uses the error_code overload so that a failure becomes a StorageError naming the folder; an
// already existing folder is not an error.
void make_directories(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    throw StorageError(fmt::format("Cannot create directory {}: {}", folder.string(), ec.message()));
}

// The first request goes without a token and each later one carries the token of the previous
// page. The loop ends on the first page that carries no token.
std::vector<std::string> list_keys(Client& client, const std::string& bucket,
                                   const std::string& prefix) {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  do {
    ListPage page = client.list_objects_v2(bucket, prefix, token);
    keys.insert(keys.end(), page.keys.begin(), page.keys.end());
    // A service that hands back the same token again would keep this loop going for ever.
    if (page.next_continuation_token && page.next_continuation_token == token)
      throw StorageError("The object listing repeats its continuation token; giving up");
    token = std::move(page.next_continuation_token);
  } while (token);
  return keys;
}

}  // namespace

void upload(const std::string& bucket, const std::optional<fs::path>& file,
            const std::optional<std::string>& paths, const std::string& location,
            const std::optional<std::string>& region, bool encryption,
            const ClientOptions& options) {
  // One client serves every file of the command.
  Client client(region, options);
  for_each_upload(UploadSources{file, paths}, location, kLog,
                  [&](const fs::path& local_file, const std::string& key) {
                    try {
                      upload_one(client, bucket, local_file, key, encryption);
                    } catch (const std::exception& e) {
                      // Any failure, Stopped included, becomes a StorageError naming the local
                      // file and its s3 URI, and it propagates out of for_each_upload.
                      throw StorageError(fmt::format("Upload of {} to s3://{}/{} failed: {}",
                                                     local_file.string(), bucket, key, e.what()));
                    }
                  });
}

void pull(const std::string& bucket, const std::string& prefix,
          const std::optional<fs::path>& local_dir, const std::optional<std::string>& region,
          const ClientOptions& options) {
  // Falls back to the working directory when no local directory is given.
  const fs::path root = local_dir.value_or(fs::current_path());
  Client client(region, options);
  std::vector<std::string> keys;
  try {
    keys = list_keys(client, bucket, prefix);
  } catch (const StorageError&) {
    // The repeated-token error already reads as a storage failure, so it passes through as is;
    // other listing errors get the bucket and prefix added.
    throw;
  } catch (const std::exception& e) {
    throw StorageError(fmt::format("Listing s3://{}/{} failed: {}", bucket, prefix, e.what()));
  }

  // Returns the local path for a key, or nullopt with a warning. A key is rejected when it escapes
  // the root or, for a file key, when it has "." or ".." segments; folder markers skip the segment
  // check. An empty key never reaches key.back(), because contained_destination rejects it first.
  auto destination_of = [&](const std::string& key) -> std::optional<fs::path> {
    auto destination = contained_destination(root, key);
    if (!destination) {
      kLog.warning(fmt::format("Skip object key {}: its destination lies outside {}", key, root.string()));
    } else if (key.back() != '/' && !addressable_key(key)) {
      kLog.warning(fmt::format(
          "Skip object key {}: keys with \".\" or \"..\" segments cannot be downloaded", key));
      destination.reset();
    }
    return destination;
  };

  std::vector<std::string> files;
  for (const auto& key : keys) {
    // Empty keys and keys not ending in "/" are treated as files. Folder markers only create their
    // folder here, so folders with no objects still appear locally.
    if (key.empty() || key.back() != '/') {
      files.push_back(key);
      continue;
    }
    auto folder = destination_of(key);
    if (!folder) continue;
    if (!fs::is_directory(*folder)) {
      kLog.debug(fmt::format("Create directory as it does not exist: {}", folder->string()));
      make_directories(*folder);
    }
  }

  std::vector<Download> downloads;
  // Keys such as "a//b" and "a/b" name one local file: the first one listed keeps it.
  std::map<fs::path, std::string> claimed;
  for (const auto& key : files) {
    auto destination = destination_of(key);
    if (!destination) continue;
    // On a repeated path, emplace keeps the earlier key, and that key's name goes into the
    // warning.
    if (auto [first, fresh] = claimed.emplace(*destination, key); !fresh) {
      kLog.warning(fmt::format("Skip object key {}: object key {} is already downloaded to {}", key,
                               first->second, destination->string()));
      continue;
    }
    // Parent folders are created before any download starts, so each download finds its folder in
    // place.
    if (!fs::is_directory(destination->parent_path())) make_directories(destination->parent_path());
    downloads.push_back({key, *destination});
  }
  try {
    // Downloads run in the order the keys were listed.
    download_files(client, bucket, downloads);
  } catch (const std::exception& e) {
    throw StorageError(fmt::format("Download from s3://{} failed: {}", bucket, e.what()));
  }
}

// Only ServiceError is caught. A missing configuration is logged as no encryption, any other
// service error is logged as well, and the command still succeeds; other exceptions propagate.
void check_encryption(const std::string& bucket, const std::optional<std::string>& region,
                      const ClientOptions& options) {
  Client client(region, options);
  try {
    const List rules = client.get_bucket_encryption(bucket);
    kLog.info(fmt::format("Bucket: {}, Encryption: {}", bucket, render(Value{rules})));
  } catch (const ServiceError& e) {
    if (e.code() == kEncryptionNotFound) {
      kLog.info(fmt::format("Bucket: {}, no server-side encryption", bucket));
    } else {
      kLog.info(fmt::format("Bucket: {}, unexpected error: {}", bucket, e.what()));
    }
  }
}

// Service errors become a StorageError with the same text; other exceptions propagate unchanged.
void get_lifecycle(const std::string& bucket, const std::optional<std::string>& region,
                   const ClientOptions& options) {
  Client client(region, options);
  Map configuration;
  try {
    configuration = client.get_bucket_lifecycle_configuration(bucket);
  } catch (const ServiceError& e) {
    throw StorageError(e.what());
  }
  kLog.info(render(Value{configuration}));
}

}  // namespace vela::storage::s3
