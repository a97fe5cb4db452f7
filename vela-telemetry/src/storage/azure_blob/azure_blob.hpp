#pragma once
// Uploads to Azure Data Lake Storage Gen2 through its DFS endpoint.
#include <filesystem>
#include <optional>
#include <string>

#include "storage/azure_blob/dfs_client.hpp"
#include "utils/endpoints.hpp"

namespace vela::storage::azure_blob {

// Sends `file`, or every match of the wildcard `paths`, to the container (file system) of the
// account, under the destination name worked out from `location` (always with a leading "/").
// Files whose names end in "gz" are stored decompressed; other files must be UTF-8 text and are
// stored with "\n" line ends. Credential: the managed identity when `use_msi`, else the default
// chain. `verbose` logs each request and response at debug level, without secrets. `resource` is
// accepted and not used: the storage scope is fixed. Throws StorageError on the first failure.
void upload(const std::string& account, const std::string& container,
            const std::optional<std::filesystem::path>& file, const std::optional<std::string>& paths,
            const std::string& location, bool use_msi, bool verbose, const std::string& resource,
            const std::string& url_suffix = utils::AZURE_DFS_DOMAIN);

// Sends one local file (content rules above) through an existing file client.
void upload_file(DataLakeFileClient& client, const std::filesystem::path& local_file);

}  // namespace vela::storage::azure_blob
