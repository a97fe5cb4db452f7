#include <vector>

#include "storage/azure_blob/azure_blob.hpp"
#include "storage/azure_blob/content_reader.hpp"
#include "storage/upload_targets.hpp"

namespace vela::storage::azure_blob {

namespace {

// Size of one append request: large enough for few round trips, small enough to keep memory flat.
constexpr std::size_t kAppendSize = 4 * 1024 * 1024;

const utils::Logger& log() {
  static const utils::Logger logger("storage.azure_blob");
  return logger;
}

// Fills the buffer as far as the content allows; short only at the end of the content.
std::size_t fill(ContentReader& reader, std::vector<char>& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t n = reader.read(buffer.data() + filled, buffer.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

// Paths in the file system always start at its root.
std::string with_leading_slash(const std::string& name) {
  return name.starts_with('/') ? name : "/" + name;
}

}  // namespace

void upload_file(DataLakeFileClient& client, const std::filesystem::path& local_file) {
  // Content that cannot be sent (damaged gzip, text that is not UTF-8) is refused before the
  // remote file is created, as creating it empties an existing file of that name.
  verify_content(local_file);
  auto reader = open_content(local_file);
  std::vector<char> buffer(kAppendSize);
  std::size_t n = fill(*reader, buffer);
  client.create();
  std::uint64_t position = 0;
  while (n > 0) {
    client.append(std::string_view(buffer.data(), n), position);
    position += n;
    if (n < buffer.size()) break;
    n = fill(*reader, buffer);
  }
  client.flush(position);
}

void upload(const std::string& account, const std::string& container,
            const std::optional<std::filesystem::path>& file, const std::optional<std::string>& paths,
            const std::string& location, bool use_msi, bool verbose, const std::string& /*resource*/,
            const std::string& url_suffix) {
  auto& transport = utils::http::shared_transport();
  auto credential = with_token_cache(use_msi ? make_managed_identity_credential(transport)
                                             : make_default_credential(transport));
  const DfsClientSettings settings{account_endpoint(account, url_suffix), verbose};

  for_each_upload(
      UploadSources{file, paths}, location, log(),
      [&](const std::filesystem::path& local_file, const std::string& destination) {
        DataLakeFileClient client(transport, *credential, settings, container, destination);
        upload_file(client, local_file);
      },
      [](const std::string& name) { return with_leading_slash(name); });
}

}  // namespace vela::storage::azure_blob
