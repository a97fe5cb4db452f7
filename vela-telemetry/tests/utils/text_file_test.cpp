// Files that users name (credentials, keys, header and proxy lists): a folder, an unreadable file,
// a binary file or a file of the wrong kind is one clear error naming the path, never an empty
// file taken for "nothing configured".
#include "utils/text_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/connection.hpp"

namespace fs = std::filesystem;

namespace {

// Bytes with embedded zeros. The explicit length of 14 keeps them, where building from the literal
// alone would stop at the first zero byte.
const std::string kBinary("\x7f" "ELF" "\x02\x01\x00\x00" "binary", 14);

TEST(TextFile, ReadsTextAndRefusesEverythingElseNamingThePath) {
  testkit::TempDir dir("text-file");
  fs::create_directories(dir / "folder");
  // A named pipe with no writer: opening it to read would block, so it must be refused for its
  // kind.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string expected;  // empty: read as text
  };
  // Readable text is returned, including non-ASCII UTF-8 and an empty file; every other case must
  // fail with the reason for its kind. /dev/zero is a device with no end, and "big" holds 2000
  // bytes against the limit of 1000 passed to read_text_file.
  const std::vector<Case> cases = {
      {dir.write("plain", "key = value\n"), ""},
      {dir.write("utf8", "naïve ✓\n"), ""},
      {dir.write("empty", ""), ""},
      {dir / "folder", "it is a folder"},
      {dir / "missing", "No such file or directory"},
      {dir / "fifo", "it is not a regular file"},
      {"/dev/zero", "it is not a regular file"},
      {dir.write("binary", kBinary), "it is not a text file"},
      {dir.write("latin1", "caf\xe9\n"), "it is not a text file"},
      {dir.write("overlong", "\xc0\xaf"), "it is not a text file"},
      {dir.write("big", std::string(2000, 'x')), "larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    // A read that succeeds must belong to a case with an empty expectation. A throw must match the
    // whole message: "Cannot read the key file <path>: " followed by the reason.
    try {
      const std::string text = vela::utils::read_text_file(c.path, "key file", 1000);
      EXPECT_EQ(c.expected, "") << c.path;
      // Compared with the file's raw bytes, so nothing may be trimmed or converted.
      EXPECT_EQ(text, testkit::read_file(c.path));
    } catch (const vela::utils::TextFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read the key file " + c.path.string() + ": " + c.expected)
          << c.path;
    }
  }
  // Only a missing file gives no value; a folder is still an error.
  EXPECT_EQ(vela::utils::read_text_file_if_present(dir / "missing", "key file"), std::nullopt);
  EXPECT_THROW(vela::utils::read_text_file_if_present(dir / "folder", "key file"), vela::utils::TextFileError);
}

TEST(TextFile, ANoProxyListThatCannotBeReadIsAnErrorNotAnEmptyList) {
  testkit::TempDir dir("no-proxy-file");
  fs::create_directories(dir / "folder");
  // Both spellings are cleared so that a value inherited by the test cannot hide what
  // init_no_proxy sets.
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
  for (const fs::path& path : {dir / "folder", dir.write("binary", kBinary)}) {
    // A file that cannot be read throws and exports nothing, not even an empty list.
    EXPECT_THROW(vela::utils::init_no_proxy(path), vela::utils::TextFileError) << path;
    EXPECT_EQ(std::getenv("NO_PROXY"), nullptr);
  }
  vela::utils::init_no_proxy(dir / "missing");  // no list: nothing to do
  EXPECT_EQ(std::getenv("NO_PROXY"), nullptr);
}

// Every command that reads a file named on its command line or in its environment.
class ConfigurationFiles : public ::testing::Test {
 protected:
  // Gives group and others read and search access to the folder (mode 755), so uid 65534 reaches
  // the files and is stopped only by each file's own mode. The logs folder gets all permissions so
  // that user can still write its log there.
  void SetUp() override {
    // Readable by the unprivileged user that the "unreadable" cases run as.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "logs");
    fs::permissions(dir / "logs", fs::perms::all);
  }

  testkit::TempDir dir{"config-files"};
};

// Runs the built vela-telemetry program once for each of the 6 readers and each of the 4 kinds of
// bad file, 24 runs in all.
TEST_F(ConfigurationFiles, EachCommandRefusesABadFileWithOneLineNamingIt) {
  const auto upload = dir.write("in/bundle.txt", "bundle");
  // A well-formed credentials file, so in the extra-headers run only the file given with -e is
  // bad.
  const auto credentials = dir.write("good-credentials",
                                     "[default]\nvela_access_key_id = AKID-ED\n"
                                     "vela_private_key = nWPbaj/6RsK2hTi5vpzfpVAQwQd1YceYdGnqXjlxr8S=\n");
  fs::create_directories(dir / "folder");
  const std::string closed = "https://127.0.0.1:1";

  struct Reader {
    std::string name;
    std::string wrong_format;  // text of the wrong kind for this reader
    // The command line and environment that make the program read `file`.
    std::function<std::pair<std::vector<std::string>, testkit::RunOptions>(const fs::path& file)> command;
  };
  // Builds a fixed environment: logs in the temp folder, HOME at the temp folder, placeholder AWS
  // keys and endpoint, and EC2 metadata disabled.
  auto options = [&](std::map<std::string, std::optional<std::string>> env) {
    testkit::RunOptions o;
    o.cwd = dir.path();
    o.env = {{"VELA_TELEMETRY_LOGGER_DIR", (dir / "logs").string()},
             {"HOME", dir.path().string()},
             {"AWS_ACCESS_KEY_ID", "AKID"},
             {"AWS_SECRET_ACCESS_KEY", "secret"},
             {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
             {"AWS_EC2_METADATA_DISABLED", "true"},
             {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt}};
    // Entries passed in by a reader replace defaults of the same name.
    for (auto& [k, v] : env) o.env[k] = v;
    return o;
  };
  const std::vector<Reader> readers = {
      {"ingestion credential file", "this is not INI text\n",
       [&](const fs::path& f) {
         return std::pair{std::vector<std::string>{"ingestra", "put-record", "-c", f.string(), "-u", closed, "-v", "v",
                                                   "-s", "s"},
                          options({})};
       }},
      {"extra headers file", "- a list\n- not a mapping\n",
       [&](const fs::path& f) {
         return std::pair{std::vector<std::string>{"ingestra", "upload", "-c", credentials.string(), "-u", closed, "-p",
                                                   (dir / "in").string() + "/*.txt", "-s", "s", "-e", f.string()},
                          options({})};
       }},
      {"AWS shared credentials file", "{\"aws_access_key_id\": \"AKID\"}\n",
       [&](const fs::path& f) {
         return std::pair{std::vector<std::string>{"storage", "s3", "upload", "-b", "bucket", "-f", upload.string(),
                                                   "-l", "k"},
                          options({{"AWS_SHARED_CREDENTIALS_FILE", f.string()}})};
       }},
      {"AWS config file", "{\"region\": \"eu-west-1\"}\n",
       [&](const fs::path& f) {
         return std::pair{std::vector<std::string>{"storage", "s3", "pull", "-b", "bucket", "-p", "x"},
                          options({{"AWS_CONFIG_FILE", f.string()}})};
       }},
      {"client certificate file", "no PEM blocks in here\n",
       [&](const fs::path& f) {
         // The client secret is given no value, so the certificate path is the credential in play.
         return std::pair{std::vector<std::string>{"storage", "abfs", "upload", "-a", "account", "-c", "container",
                                                   "-f", upload.string(), "-l", "x"},
                          options({{"AZURE_TENANT_ID", "tenant"},
                                   {"AZURE_CLIENT_ID", "client"},
                                   {"AZURE_CLIENT_SECRET", std::nullopt},
                                   {"AZURE_CLIENT_CERTIFICATE_PATH", f.string()}})};
       }},
      {"service account file", "not JSON at all\n",
       [&](const fs::path& f) {
         return std::pair{std::vector<std::string>{"storage", "gcs", "upload", "-b", "bucket", "-f", upload.string(),
                                                   "-l", "x", "-c", f.string()},
                          options({})};
       }},
  };
  struct Kind {
    std::string name;
    std::function<fs::path(const Reader&)> make;
    bool unprivileged = false;  // run as nobody, for whom the file cannot be read
  };
  // Numbers the created files so that each run writes a file of its own.
  int n = 0;
  const std::vector<Kind> kinds = {
      {"folder", [&](const Reader&) { return dir / "folder"; }},
      {"binary", [&](const Reader&) { return dir.write("binary-" + std::to_string(++n), kBinary); }},
      {"wrong format", [&](const Reader& r) { return dir.write("wrong-" + std::to_string(++n), r.wrong_format); }},
      {"unreadable",
       [&](const Reader& r) {
         const auto f = dir.write("unreadable-" + std::to_string(++n), r.wrong_format);
         // Mode 600 for the test's user: uid 65534 can reach the file through the folder but
         // cannot read it.
         fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
         return f;
       },
       true},
  };
  for (const auto& reader : readers) {
    for (const auto& kind : kinds) {
      const fs::path file = kind.make(reader);
      auto [args, run_options] = reader.command(file);
      // The program's path goes first; setpriv, when used, is then put in front of it.
      args.insert(args.begin(), testkit::bin("vela-telemetry").string());
      if (kind.unprivileged)
        args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
      const auto r = testkit::run(args, run_options);
      const std::string shown = reader.name + ", " + kind.name + ":\n" + r.out + r.err;
      // Each bad file must end the run with status 1 and exactly one line of output, counting
      // standard output and error together, that contains the file's path.
      EXPECT_EQ(r.exit_code, 1) << shown;
      const auto lines = testkit::lines(r.out + r.err);
      ASSERT_EQ(lines.size(), 1u) << shown;
      EXPECT_NE(lines[0].find(file.string()), std::string::npos) << shown;
    }
  }
}

}  // namespace
