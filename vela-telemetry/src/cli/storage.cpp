// Group `storage`: uploads to and downloads from cloud object storage.
#include <optional>
#include <string>

#include "cli/groups.hpp"
#include "storage/azure_blob/azure_blob.hpp"
#include "storage/gcs/gcs.hpp"
#include "storage/s3/s3.hpp"
#include "utils/process_env.hpp"

namespace vela::cli {
namespace {

// Default for the abfs upload's --resource option, shown in its help and passed unchanged to the
// Azure blob upload.
constexpr const char* AZURE_STORAGE_RESOURCE = "https://storage.azure.com/";
// Environment variable read once while the gcs command is being built; a non-empty value becomes
// the --credential default.
constexpr const char* GOOGLE_CREDENTIALS_ENV = "GOOGLE_APPLICATION_CREDENTIALS";

using Text = std::optional<std::string>;

// ---- Operations: each command's call into its module. ----

void s3_upload(const std::string& bucket, const Text& file, const Text& paths, const std::string& location,
               const Text& region, bool encryption) {
  // The command line yields text while the storage module takes a filesystem path, so a given
  // --file is converted and an absent one stays nullopt.
  std::optional<std::filesystem::path> file_path;
  if (file) file_path = *file;
  storage::s3::upload(bucket, file_path, paths, location, region, encryption);
}

// Note the order: prefix before location.
void s3_pull(const std::string& bucket, const std::string& prefix, const Text& location, const Text& region) {
  // An omitted --location stays nullopt rather than becoming an empty path, so the module can tell
  // "not given" from a given folder.
  std::optional<std::filesystem::path> local_dir;
  if (location) local_dir = *location;
  storage::s3::pull(bucket, prefix, local_dir, region);
}

// Its (bucket, region) signature must match the function pointer that add_bucket_command takes.
void s3_check_encryption(const std::string& bucket, const Text& region) {
  storage::s3::check_encryption(bucket, region);
}

// Registered through add_bucket_command as the hidden get-lifecycle command.
void s3_get_lifecycle(const std::string& bucket, const Text& region) { storage::s3::get_lifecycle(bucket, region); }

// Note the order: verbose before resource.
void abfs_upload(const std::string& account, const std::string& container, const Text& file, const Text& paths,
                 const std::string& location, bool use_msi, bool verbose, const std::string& resource) {
  // Same conversion as in s3_upload; the path-or-wildcard pair is passed through for the module to
  // handle.
  std::optional<std::filesystem::path> file_path;
  if (file) file_path = *file;
  storage::azure_blob::upload(account, container, file_path, paths, location, use_msi, verbose, resource);
}

// Both optional texts become optional paths; the credential may already hold the environment
// default set in add_gcs.
void gcs_upload(const std::string& bucket, const Text& file, const Text& paths, const std::string& location,
                const Text& credential) {
  std::optional<std::filesystem::path> file_path, credential_file;
  if (file) file_path = *file;
  if (credential) credential_file = *credential;
  storage::gcs::upload(bucket, file_path, paths, location, credential_file);
}

// ---- Command line ----

void add_file_or_paths(Command& cmd, Text& file, Text& paths, const std::string& target) {
  // Each option names the other as its counterpart, so the pair is registered symmetrically. Only
  // --file is checked as a path, since --paths holds wildcard patterns.
  cmd.not_required_if("--file,-f", file, "Path to the file that will be uploaded to " + target, "paths",
                      {.path = true});
  cmd.not_required_if("--paths,-p", paths, "Wildcard path(s) to the file(s) that will be uploaded to " + target,
                      "file");
}

// The s3 subgroup gets upload and pull with their own arguments, plus two commands that take only
// a bucket and a region.
void add_s3(CommandTree& tree, CLI::App& storage) {
  CLI::App& s3 = tree.group(storage, "s3", "S3 related commands");
  {
    // Args lives on the heap and is shared with the action lambda, because the option bindings
    // fill these fields during parsing, after this function has returned.
    struct Args {
      std::string bucket, location;
      Text file, paths, region;
      bool encryption = false;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(s3, "upload", "Upload file to S3");
    cmd.option("--bucket,-b", a->bucket, "S3 bucket", {.required = true});
    // The target text only shapes the help strings of --file and --paths.
    add_file_or_paths(cmd, a->file, a->paths, "s3");
    cmd.option("--location,-l", a->location, "S3 base location for the upload", {.required = true});
    cmd.option("--region,-r", a->region, "AWS region for S3 endpoint");
    cmd.flag("--encryption,-e", a->encryption, "Use encryption (tries: AES256, KMS)");
    cmd.no_progress();
    // The lambda captures the shared pointer by value, so it reads the parsed values when the
    // command runs.
    cmd.action([a] { s3_upload(a->bucket, a->file, a->paths, a->location, a->region, a->encryption); });
  }
  {
    struct Args {
      std::string bucket, prefix;
      Text location, region;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(s3, "pull", "Pull file(s) from S3");
    cmd.option("--bucket,-b", a->bucket, "S3 bucket", {.required = true});
    // Left nullopt when omitted; when given it is checked as a path.
    cmd.option("--location,-l", a->location, "Location folder to download the files", {.path = true});
    // Here -p means --prefix, unlike the upload commands, where -p is --paths.
    cmd.option("--prefix,-p", a->prefix, "S3 folder prefix.", {.required = true});
    cmd.option("--region,-r", a->region, "AWS region for S3 endpoint");
    cmd.no_progress();
    cmd.action([a] { s3_pull(a->bucket, a->prefix, a->location, a->region); });
  }
  // Shared argument shape of the commands that take only a bucket and an optional region.
  struct BucketArgs {
    std::string bucket;
    Text region;
  };
  // Captures tree and s3 by reference, which holds because it is called only inside this function.
  // Each call makes its own BucketArgs, so the two commands never share values.
  auto add_bucket_command = [&](const std::string& name, const std::string& help, bool hidden,
                                void (*run)(const std::string&, const Text&)) {
    auto a = std::make_shared<BucketArgs>();
    Command cmd = tree.command(s3, name, help, hidden);
    cmd.option("--bucket,-b", a->bucket, "S3 bucket", {.required = true});
    cmd.option("--region,-r", a->region, "AWS region for S3 endpoint");
    // run is captured by value as a plain function pointer, alongside the shared arguments.
    cmd.action([a, run] { run(a->bucket, a->region); });
  };
  // The third argument hides get-lifecycle from help while enc stays listed.
  add_bucket_command("enc", "Check bucket encryption", false, s3_check_encryption);
  add_bucket_command("get-lifecycle", "Get bucket lifecycle configuration", true, s3_get_lifecycle);
}

// The abfs subgroup has a single upload command.
void add_abfs(CommandTree& tree, CLI::App& storage) {
  CLI::App& abfs = tree.group(storage, "abfs", "AdlsV2 related commands");
  struct Args {
    std::string account, container, location, resource;
    Text file, paths;
    bool use_msi = false, verbose = false;
  };
  auto a = std::make_shared<Args>();
  Command cmd = tree.command(abfs, "upload", "Upload file to AdlsV2");
  cmd.option("--account,-a", a->account, "AdlsV2 storage account name", {.required = true});
  cmd.option("--container,-c", a->container, "Container (filesystem) for AdlsV2 storage account",
             {.required = true});
  add_file_or_paths(cmd, a->file, a->paths, "AdlsV2");
  cmd.option("--location,-l", a->location, "AdlsV2 base location for the upload", {.required = true});
  cmd.flag("--use-msi,-m", a->use_msi, "Force to use Azure managed identity for authentication");
  // When --resource is omitted the constant is used, and help shows it as the default.
  cmd.option("--resource,-r", a->resource, "Storage resource url",
             {.default_value = AZURE_STORAGE_RESOURCE, .show_default = true});
  cmd.flag("--verbose,-v", a->verbose, "Verbose output");
  cmd.no_progress();
  // Arguments follow abfs_upload's order, with verbose before resource.
  cmd.action([a] {
    abfs_upload(a->account, a->container, a->file, a->paths, a->location, a->use_msi, a->verbose, a->resource);
  });
}

// The gcs subgroup has a single upload command.
void add_gcs(CommandTree& tree, CLI::App& storage) {
  CLI::App& gcs = tree.group(storage, "gcs", "Google Cloud Storage related commands");
  struct Args {
    std::string bucket, location;
    Text file, paths, credential;
  };
  auto a = std::make_shared<Args>();
  Command cmd = tree.command(gcs, "upload", "Upload file to Google Cloud Storage");
  cmd.option("--bucket,-b", a->bucket, "Google Cloud Storage bucket", {.required = true});
  add_file_or_paths(cmd, a->file, a->paths, "Google Cloud Storage");
  cmd.option("--location,-l", a->location, "Google Cloud Storage base location for the upload",
             {.required = true});
  // The credential defaults to the environment's key file, which then has to exist as well.
  Text from_env;
  // The environment is read when the command is registered, not when it runs; an unset or empty
  // variable leaves no default.
  if (auto env = utils::process_env::get(GOOGLE_CREDENTIALS_ENV); env && !env->empty()) from_env = *env;
  cmd.option("--credential,-c", a->credential, "Google Cloud JSON credential file",
             {.path = true, .default_value = from_env});
  cmd.no_progress();
  cmd.action([a] { gcs_upload(a->bucket, a->file, a->paths, a->location, a->credential); });
}

}  // namespace

// The three subgroups are registered under the same storage group in this order: s3, abfs, gcs.
void add_storage_commands(CommandTree& tree, CLI::App& group) {
  add_s3(tree, group);
  add_abfs(tree, group);
  add_gcs(tree, group);
}

}  // namespace vela::cli
