#pragma once
// The S3 operations behind `storage s3 upload`, `pull`, `enc` and `get-lifecycle`. Failures that
// end a command throw (StorageError and the client's errors); main turns them into status 1.
#include <filesystem>
#include <optional>
#include <string>

#include "storage/s3/client.hpp"

namespace vela::storage::s3 {

// Uploads `file`, or every match of the wildcard `paths` (which wins when both are given), under
// the destination names of the shared rules. With `encryption`: server-side "AES256", and when
// that upload fails, "aws:kms" with the bucket's default key.
void upload(const std::string& bucket, const std::optional<std::filesystem::path>& file,
            const std::optional<std::string>& paths, const std::string& location,
            const std::optional<std::string>& region, bool encryption,
            const ClientOptions& options = {});

// Downloads every object under `prefix` below `local_dir` (the working directory when absent).
// Keys whose destination would leave `local_dir` are skipped with a warning.
void pull(const std::string& bucket, const std::string& prefix,
          const std::optional<std::filesystem::path>& local_dir,
          const std::optional<std::string>& region, const ClientOptions& options = {});

// Logs the bucket's default encryption rules, that it has none, or the service's error; only
// failures below the service (no credentials, no connection) end with status 1.
void check_encryption(const std::string& bucket, const std::optional<std::string>& region,
                      const ClientOptions& options = {});

// Logs the bucket's lifecycle configuration; a service error ends with status 1.
void get_lifecycle(const std::string& bucket, const std::optional<std::string>& region,
                   const ClientOptions& options = {});

}  // namespace vela::storage::s3
