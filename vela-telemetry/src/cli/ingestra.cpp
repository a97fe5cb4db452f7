// Group `ingestra`: signed record uploads to the ingestion service.
#include <optional>
#include <string>
#include <vector>

#include "cli/groups.hpp"
#include "ingestra/put_record.hpp"

namespace vela::cli {
namespace {

using Text = std::optional<std::string>;

// ---- Operations: each command's call into its module. ----

void upload(const std::string& credential_file, const std::string& url, const Text& file, const Text& paths,
            const std::vector<std::string>& headers, const std::string& stream, const Text& partition_key,
            const Text& extra_headers_file) {
  // Copies the parsed arguments into an UploadRequest field by field and hands it to
  // ingestra::upload.
  ingestra::UploadRequest request;
  request.credential_file = credential_file;
  request.url = url;
  // file and extra_headers_file are assigned only when given, which leaves the request's own
  // defaults otherwise. paths and partition_key keep their optional wrappers.
  if (file) request.file = *file;
  request.paths = paths;
  request.headers = headers;
  request.stream = stream;
  request.partition_key = partition_key;
  if (extra_headers_file) request.extra_headers_file = *extra_headers_file;
  ingestra::upload(request);
}

// Same shape as upload, for a single record. value stays optional, and file is unwrapped only when
// it is present.
void put_record(const std::string& credential_file, const std::string& url, const Text& value, const Text& file,
                const std::vector<std::string>& headers, const std::string& stream, const Text& partition_key) {
  ingestra::PutRecordRequest request;
  request.credential_file = credential_file;
  request.url = url;
  request.value = value;
  if (file) request.file = *file;
  request.headers = headers;
  request.stream = stream;
  request.partition_key = partition_key;
  ingestra::put_record(request);
}

// The command ignores the result: a rejected test call is reported by the module and exits 0.
void test_put_record(const std::vector<std::string>& credential_files, const std::string& url) {
  // The credential list is copied into the spec with assign, which replaces whatever the spec
  // held.
  ingestra::ClientSpec service_call;
  service_call.credential_files.assign(credential_files.begin(), credential_files.end());
  service_call.url = url;
  ingestra::test_put_record(service_call);
}

// ---- Command line ----

constexpr const char* CREDENTIAL_FILE_HELP = "Credential file that continas ingestra credentials";
// Help texts shared by upload and put-record, with the URL and credential texts also used by
// test-put-record, so the same option reads the same in each command.
constexpr const char* URL_HELP = "Ingestra endpoint url";
constexpr const char* HEADER_HELP = "Header (key-value pairs in <k>:<v> format)for Ingestra record";
constexpr const char* STREAM_HELP = "Stream name for Ingestra record";
constexpr const char* PARTITION_KEY_HELP = "Partition key for Ingestra record (hostname is used if not set)";

}  // namespace

// Three commands, each in its own block with its own Args struct, so the struct names and the
// pointers named a do not clash. Each struct lives as long as its action lambda.
void add_ingestra_commands(CommandTree& tree, CLI::App& group) {
  {
    struct Args {
      std::string credential_file, url, stream;
      Text file, paths, partition_key, extra_headers_file;
      std::vector<std::string> headers;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "upload", "Upload file(s) through Ingestra API");
    // Required, and a single file here; test-put-record declares the same option as repeatable.
    cmd.option("--credential-file,-c", a->credential_file, CREDENTIAL_FILE_HELP, {.required = true, .path = true});
    // --file and --paths each name the other as the last argument. --file is marked as a path;
    // --paths is not, and per its help it takes wildcard patterns.
    cmd.not_required_if("--file,-f", a->file, "Path to the file that will be uploaded to Ingestra API", "paths",
                        {.path = true});
    cmd.not_required_if("--paths,-p", a->paths,
                        "Wildcard path(s) to the file(s) that will be uploaded to Ingestra API", "file");
    cmd.option("--url,-u", a->url, URL_HELP, {.required = true});
    // Repeatable. Each value is one <k>:<v> header, and the whole list is passed on in order.
    cmd.multiple("--header", a->headers, HEADER_HELP);
    cmd.option("--stream,-s", a->stream, STREAM_HELP, {.required = true});
    // Optional. Per the help, the hostname is used when it is left unset.
    cmd.option("--partition-key,-k", a->partition_key, PARTITION_KEY_HELP);
    cmd.option("--extra-headers-file,-e", a->extra_headers_file,
               "Yaml formatted config file that contains key-value pairs for additional headers", {.path = true});
    // Only upload calls no_progress; put-record and test-put-record keep the default.
    cmd.no_progress();
    // Runs after parsing and reads every field from the shared Args.
    cmd.action([a] {
      upload(a->credential_file, a->url, a->file, a->paths, a->headers, a->stream, a->partition_key,
             a->extra_headers_file);
    });
  }
  {
    struct Args {
      std::string credential_file, url, stream;
      Text value, file, partition_key;
      std::vector<std::string> headers;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "put-record", "Upload a record through Ingestra API");
    cmd.option("--credential-file,-c", a->credential_file, CREDENTIAL_FILE_HELP, {.required = true, .path = true});
    // --value and --file name each other, as --file and --paths do in upload; only --file is
    // marked as a path.
    cmd.not_required_if("--value,-v", a->value, "Ingestra record content", "file");
    cmd.not_required_if("--file,-f", a->file, "File that contains the raw data for Ingestra record", "value",
                        {.path = true});
    cmd.option("--url,-u", a->url, URL_HELP, {.required = true});
    cmd.multiple("--header", a->headers, HEADER_HELP);
    cmd.option("--stream,-s", a->stream, STREAM_HELP, {.required = true});
    cmd.option("--partition-key,-k", a->partition_key, PARTITION_KEY_HELP);
    cmd.action([a] {
      put_record(a->credential_file, a->url, a->value, a->file, a->headers, a->stream, a->partition_key);
    });
  }
  {
    struct Args {
      std::vector<std::string> credential_files;
      std::string url;
    };
    auto a = std::make_shared<Args>();
    Command cmd = tree.command(group, "test-put-record", "Test put record call through Ingestra API");
    // Repeatable and required: every --credential-file given goes into credential_files and from
    // there into the ClientSpec.
    cmd.multiple("--credential-file,-c", a->credential_files, CREDENTIAL_FILE_HELP,
                 {.required = true, .path = true});
    cmd.option("--url,-u", a->url, URL_HELP, {.required = true});
    // Only the credential list and the URL are parsed; test_put_record builds the spec from them.
    cmd.action([a] { test_put_record(a->credential_files, a->url); });
  }
}

}  // namespace vela::cli
