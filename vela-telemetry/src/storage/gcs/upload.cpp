/*
 * Uploads local files to a cloud storage bucket. It builds credentials from the optional
 * credential file over the process-wide HTTP transport, then hands them to a JSON API client.
 * for_each_upload then resolves each source into a local file and a destination name, and the
 * client uploads each one.
 */
#include "storage/gcs/gcs.hpp"
#include "storage/gcs/credentials.hpp"
#include "storage/gcs/json_api.hpp"
#include "storage/upload_targets.hpp"

namespace vela::storage::gcs {

void upload(const std::string& bucket_name, const std::optional<std::filesystem::path>& file,
            const std::optional<std::string>& paths, const std::string& location,
            const std::optional<std::filesystem::path>& credential_file) {
  static const utils::Logger log("storage.gcs");
  auto& transport = utils::http::shared_transport();
  auto credentials = make_credentials(credential_file, transport);
  JsonApiClient client(transport, *credentials);
  for_each_upload(UploadSources{file, paths}, location, log,
                  [&](const std::filesystem::path& local_file, const std::string& destination) {
                    // Each pair becomes one object named destination in bucket_name.
                    client.upload_file(bucket_name, destination, local_file);
                  });
}

}  // namespace vela::storage::gcs
