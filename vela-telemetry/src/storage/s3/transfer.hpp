#pragma once
// Managed transfers: a file of any size to one object (single PUT, or a multipart upload with
// bounded parallel parts that is aborted when any part fails), and many objects to local files
// with bounded parallelism, each written under a temporary name and renamed when complete.
#include <filesystem>
#include <string>
#include <vector>

#include "storage/s3/client.hpp"

namespace vela::storage::s3 {

void upload_file(Client& client, const std::string& bucket, const std::string& key,
                 const std::filesystem::path& file, ServerSideEncryption sse);

struct Download {
  std::string key;
  std::filesystem::path destination;
};

// Downloads one after another in key order hand-off, `client.options().download_concurrency` at
// once. Logs "Download file from S3 - bucket: %s, object key: %s, destination: %s" as each one
// starts. The first failure stops the hand-off and is rethrown once the running ones end.
void download_files(Client& client, const std::string& bucket, const std::vector<Download>& files);

// Downloads one object to `destination`; an existing file there is replaced only when the whole
// object arrived.
void download_file(Client& client, const std::string& bucket, const std::string& key,
                   const std::filesystem::path& destination);

}  // namespace vela::storage::s3
