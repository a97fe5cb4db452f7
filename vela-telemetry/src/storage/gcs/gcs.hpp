#pragma once
// Uploads to Google Cloud Storage.
#include <filesystem>
#include <optional>
#include <string>

namespace vela::storage::gcs {

// Sends `file`, or every match of the wildcard `paths`, to the bucket under the destination name
// worked out from `location`. Credentials: the service-account key file `credential_file` when
// given, else the default credentials. The bucket is not looked up first. Throws StorageError on
// the first failure; files already sent stay sent.
void upload(const std::string& bucket_name, const std::optional<std::filesystem::path>& file,
            const std::optional<std::string>& paths, const std::string& location,
            const std::optional<std::filesystem::path>& credential_file);

}  // namespace vela::storage::gcs
