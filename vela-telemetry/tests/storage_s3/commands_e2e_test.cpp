// The storage s3 commands as an operator runs them: exit status, what standard output shows, and
// the debug lines the log file receives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "s3_double.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh S3 double and its own temporary directory, so buckets, objects and log
// files do not carry from one test to the next.
class S3Commands : public ::testing::Test {
 protected:
  // Most tests use the bucket "bucket", so it exists before every test; the log directory is
  // created up front because the program is pointed at it through VELA_TELEMETRY_LOGGER_DIR.
  void SetUp() override {
    server.create_bucket("bucket");
    fs::create_directories(logs);
  }

  // Runs the binary to completion and returns its exit code and captured output; the binary path
  // is inserted before args, so args starts with the subcommand. The working directory defaults to
  // the temporary directory, and the pull test passes its own.
  testkit::RunResult vela(std::vector<std::string> args, const fs::path& cwd = {}) {
    args.insert(args.begin(), testkit::bin("vela-telemetry").string());
    testkit::RunOptions options;
    options.cwd = cwd.empty() ? dir.path() : cwd;
    // The key pair is the one the double accepts; AWS_EC2_METADATA_DISABLED keeps the credential
    // chain away from the instance metadata service, and HOME points at the temporary directory
    // rather than the caller's home.
    options.env = {{"AWS_ENDPOINT_URL", server.endpoint()},
                   {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                   {"AWS_SECRET_ACCESS_KEY", "test/secret+key"},
                   {"AWS_REGION", std::nullopt},
                   {"AWS_DEFAULT_REGION", std::nullopt},
                   {"AWS_PROFILE", std::nullopt},
                   {"AWS_ENDPOINT_URL_S3", std::nullopt},
                   {"HOME", dir.path().string()},
                   {"AWS_EC2_METADATA_DISABLED", "true"},
                   {"VELA_TELEMETRY_LOGGER_DIR", logs.string()},
                   {"VELA_TELEMETRY_CONSOLE_LOGGING", std::nullopt}};
    return testkit::run(args, options);
  }

  // Starts the program without waiting for it; standard error goes to `err_file`.
  pid_t start(std::vector<std::string> args, const fs::path& err_file) {
    args.insert(args.begin(), testkit::bin("vela-telemetry").string());
    // The child's environment is exactly this list, with nothing inherited from the test process,
    // so region, profile and console-logging variables are absent without having to be unset.
    std::vector<std::string> env = {"AWS_ENDPOINT_URL=" + server.endpoint(), "AWS_ACCESS_KEY_ID=AKIDTEST",
                                    "AWS_SECRET_ACCESS_KEY=test/secret+key", "AWS_EC2_METADATA_DISABLED=true",
                                    "HOME=" + dir.path().string(), "VELA_TELEMETRY_LOGGER_DIR=" + logs.string(),
                                    "PATH=/usr/bin:/bin"};
    // argv and envp point into the strings held by args and env, which stay alive until
    // posix_spawn returns; both arrays end in the nullptr the spawn call needs.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is discarded; standard error is truncated on every start, so signal rounds
    // that share one error file each read only their own run.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be the full path returned by testkit::bin.
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Runs the program with a pseudo-terminal as standard error (and input) and standard output
  // in a file; returns what the terminal showed as `err` and the file as `out`.
  testkit::RunResult vela_on_terminal(std::vector<std::string> args, std::optional<std::string> no_progress) {
    // The Python helper forks the program onto a new pseudo-terminal, then moves descriptor 1 onto
    // the file named in argv[1], so only standard output leaves the terminal. The parent reads the
    // terminal until end of data or the read error raised once the child is gone, prints
    // everything it saw, and exits with the child's status.
    static const char* kTerminal =
        "import os, pty, sys\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)\n"
        "    os.dup2(out, 1)\n"
        "    os.execv(sys.argv[2], sys.argv[2:])\n"
        "shown = b''\n"
        "while True:\n"
        "    try:\n"
        "        data = os.read(fd, 65536)\n"
        "    except OSError:\n"
        "        break\n"
        "    if not data:\n"
        "        break\n"
        "    shown += data\n"
        "_, status = os.waitpid(pid, 0)\n"
        "sys.stdout.buffer.write(shown)\n"
        "sys.exit(os.waitstatus_to_exitcode(status))\n";
    const fs::path out_file = dir / "stdout.txt";
    // After "-c" and the script, argv[1] is the output file and argv[2:] is the binary followed by
    // its arguments, which execv runs.
    args.insert(args.begin(), {"/usr/bin/python3", "-c", kTerminal, out_file.string(), testkit::bin("vela-telemetry").string()});
    testkit::RunOptions options;
    options.cwd = dir.path();
    // VELA_TELEMETRY_NO_PROGRESS takes no_progress as given: std::nullopt treats it like the other
    // std::nullopt entries, and "1" sets it.
    options.env = {{"AWS_ENDPOINT_URL", server.endpoint()},   {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                   {"AWS_SECRET_ACCESS_KEY", "test/secret+key"}, {"AWS_EC2_METADATA_DISABLED", "true"},
                   {"AWS_REGION", std::nullopt},                 {"AWS_PROFILE", std::nullopt},
                   {"AWS_DEFAULT_REGION", std::nullopt},         {"AWS_ENDPOINT_URL_S3", std::nullopt},
                   {"VELA_TELEMETRY_CONSOLE_LOGGING", std::nullopt},
                   {"HOME", dir.path().string()},                {"VELA_TELEMETRY_LOGGER_DIR", logs.string()},
                   {"VELA_TELEMETRY_NO_PROGRESS", no_progress}};
    auto r = testkit::run(args, options);
    // The helper's standard output is the terminal transcript, which holds what the program wrote
    // to standard error, so it moves into err before out is replaced by the file's contents.
    r.err = std::move(r.out);
    r.out = testkit::read_file(out_file);
    return r;
  }

  // Reads the whole log file on every call, so a check sees the lines of all runs made so far in
  // the same test.
  std::string log_text() const { return testkit::read_file(logs / "vela-telemetry.log"); }

  // A line matches when it carries the level between " - " separators and ends with message; "...
  // - DEBUG - Upload destination: logs/a.bin" matches level "DEBUG" with "Upload destination:
  // logs/a.bin" but not with "Upload destination: logs/a", since the text must be a suffix.
  bool logged(const std::string& level, const std::string& message) const {
    for (const auto& line : testkit::lines(log_text()))
      if (line.find(" - " + level + " - ") != std::string::npos && line.size() >= message.size() &&
          line.compare(line.size() - message.size(), message.size(), message) == 0)
        return true;
    return false;
  }

  s3fake::S3Double server;
  testkit::TempDir dir{"s3-cmd"};
  // logs is built from dir, so dir must stay declared before it for member initialisation to use a
  // constructed directory.
  fs::path logs = dir / "logs";
};

// A location ending in "/" is a prefix that gets the file name appended, giving logs/a.tar.gz; any
// other location is the whole key, giving logs/a.bin.
TEST_F(S3Commands, UploadOfOneFileLogsItsDestinationAndPrintsNothing) {
  const auto file = dir.write("a.tar.gz", "bundle");
  struct Case {
    std::string location;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{{"logs/", "logs/a.tar.gz"}, {"logs/a.bin", "logs/a.bin"}}) {
    const auto r = vela({"storage", "s3", "upload", "-b", "bucket", "-f", file.string(), "-l", c.location});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(server.object("bucket", c.key)) << c.key;
    // Both rounds upload the same file and share one log, so the second round's check can also be
    // met by a line from the first.
    EXPECT_TRUE(logged("DEBUG", "File to upload: " + file.string()));
    EXPECT_TRUE(logged("DEBUG", "Upload destination: " + c.key)) << log_text();
  }
}

TEST_F(S3Commands, UploadOfAWildcardSendsEveryMatch) {
  dir.write("in/one.gz", "1");
  dir.write("in/two.gz", "2");
  dir.write("in/skip.txt", "3");
  const std::string pattern = (dir / "in").string() + "/*.gz";
  // The location "logs" has no trailing slash, yet the matches land under logs/, so with a pattern
  // it acts as a prefix; skip.txt does not match *.gz and is not sent.
  auto r = vela({"storage", "s3", "upload", "-b", "bucket", "-p", pattern, "-l", "logs"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.keys("bucket"), (std::vector<std::string>{"logs/one.gz", "logs/two.gz"}));
  EXPECT_TRUE(logged("DEBUG", "Use matcher to search for files: " + pattern));
  EXPECT_TRUE(logged("DEBUG", "Upload destination: logs/two.gz"));

  r = vela({"storage", "s3", "upload", "-b", "bucket", "-p", (dir / "in").string() + "/*.none", "-l", "x"});
  EXPECT_EQ(r.exit_code, 0) << "a wildcard matching nothing uploads nothing";
}

TEST_F(S3Commands, EncryptionFallbackIsAnnounced) {
  server.create_bucket("strict");
  // The double refuses AES256 uploads to "strict", so with -e the upload is retried with KMS, the
  // notice goes to standard output and the object is stored as aws:kms.
  server.refuse_aes256("strict");
  const auto file = dir.write("a.tar.gz", "bundle");
  const auto r = vela({"storage", "s3", "upload", "-b", "strict", "-f", file.string(), "-l", "k", "-e"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "As AES256 default encryption failed, try to upload with KMS based encryption.\n");
  EXPECT_EQ(server.object("strict", "k")->encryption, "aws:kms");
}

TEST_F(S3Commands, FailuresEndWithStatusOneAndOneMessage) {
  const auto file = dir.write("a.tar.gz", "bundle");
  fs::create_directories(dir / "in/folder.gz");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Each case must exit with 1 and leave exactly one line on standard error containing its
  // expected text; the lifecycle case fails because no lifecycle configuration was set on
  // "bucket".
  const std::vector<Case> cases = {
      {{"storage", "s3", "upload", "-b", "nobucket", "-f", file.string(), "-l", "k"}, "NoSuchBucket"},
      {{"storage", "s3", "upload", "-b", "bucket", "-p", (dir / "in").string() + "/*", "-l", "k"}, "is a directory"},
      {{"storage", "s3", "pull", "-b", "nobucket", "-p", "x"}, "NoSuchBucket"},
      {{"storage", "s3", "get-lifecycle", "-b", "bucket"}, "NoSuchLifecycleConfiguration"},
  };
  for (const auto& c : cases) {
    const auto r = vela(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.expected << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(testkit::lines(r.err).size(), 1u) << r.err;
  }
}

TEST_F(S3Commands, ASignalDuringAMultipartUploadAbortsIt) {
  const auto file = dir.write("big.bin", std::string((20 << 20) + 5, 'x'));  // three parts of 8 MiB
  for (int signal : {SIGTERM, SIGINT}) {
    server.hold_parts();
    // The abort count is taken before each start, so each round must add exactly one abort.
    const int aborted = server.multipart_aborted();
    const pid_t pid = start({"storage", "s3", "upload", "-b", "bucket", "-f", file.string(), "-l", "big"}, dir / "err");
    ASSERT_GT(pid, 0);
    // The target is 3 in the SIGTERM round and 6 in the SIGINT round that follows, counting the
    // first round's three parts too, so the signal lands only once all parts of this upload are
    // held mid-flight.
    ASSERT_TRUE(server.wait_for_held_parts(3 * (signal == SIGTERM ? 1 : 2)));
    ::kill(pid, signal);
    // Releasing the held parts after the signal lets the pending part requests return, and the
    // program must then abort the upload rather than complete it.
    server.release_parts();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The program has to catch the signal and exit by itself with status 1; a process ended by the
    // signal fails this check.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal instead of cleaning up";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(testkit::read_file(dir / "err").find("Interrupted by signal"), std::string::npos)
        << testkit::read_file(dir / "err");
    EXPECT_EQ(server.multipart_aborted(), aborted + 1);
    // After the abort no multipart upload may stay open at the double, and no object "big" may
    // exist.
    EXPECT_EQ(server.multipart_open(), 0);
    EXPECT_FALSE(server.object("bucket", "big"));
  }
}

TEST_F(S3Commands, EncryptionCheckReportsEachOutcomeWithStatusZero) {
  server.create_bucket("kms");
  // "kms" gets a KMS default rule with a bucket key, "bucket" has no rule, and "nobucket" does not
  // exist.
  server.set_encryption("kms",
                        "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault>"
                        "<SSEAlgorithm>aws:kms</SSEAlgorithm><KMSMasterKeyID>arn:aws:kms:k</KMSMasterKeyID>"
                        "</ApplyServerSideEncryptionByDefault><BucketKeyEnabled>true</BucketKeyEnabled></Rule>"
                        "</ServerSideEncryptionConfiguration>");
  struct Case {
    std::string bucket;
    std::string expected;
  };
  // enc exits 0 for all three outcomes and only the printed line differs; the configuration is
  // printed as a Python-style literal, with single-quoted strings and True.
  const std::vector<Case> cases = {
      {"kms", "Bucket: kms, Encryption: [{'ApplyServerSideEncryptionByDefault': {'SSEAlgorithm': 'aws:kms', "
              "'KMSMasterKeyID': 'arn:aws:kms:k'}, 'BucketKeyEnabled': True}]\n"},
      {"bucket", "Bucket: bucket, no server-side encryption\n"},
      {"nobucket", "Bucket: nobucket, unexpected error: An error occurred (NoSuchBucket) when calling the "
                   "GetBucketEncryption operation: The specified bucket does not exist\n"},
  };
  for (const auto& c : cases) {
    const auto r = vela({"storage", "s3", "enc", "-b", c.bucket});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST_F(S3Commands, LifecycleIsPrintedAsAMap) {
  // The expected map shows how the XML is reshaped: repeated Tag elements become the list 'Tags',
  // Transition becomes the list 'Transitions', Days become integers, and "it's" gets double quotes
  // because it holds a single quote. 'TransitionDefaultMinimumObjectSize' appears in the output
  // although the stored XML has no such element.
  server.set_lifecycle("bucket",
                       "<LifecycleConfiguration><Rule><ID>expire logs</ID><Filter><And><Prefix>logs/</Prefix>"
                       "<Tag><Key>k</Key><Value>v</Value></Tag><Tag><Key>it's</Key><Value>x</Value></Tag></And>"
                       "</Filter><Status>Enabled</Status><Transition><Days>30</Days><StorageClass>GLACIER"
                       "</StorageClass></Transition><Expiration><Days>365</Days></Expiration></Rule>"
                       "</LifecycleConfiguration>");
  const auto r = vela({"storage", "s3", "get-lifecycle", "-b", "bucket"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{'Rules': [{'ID': 'expire logs', 'Filter': {'And': {'Prefix': 'logs/', 'Tags': [{'Key': 'k', "
            "'Value': 'v'}, {'Key': \"it's\", 'Value': 'x'}]}}, 'Status': 'Enabled', 'Transitions': [{'Days': 30, "
            "'StorageClass': 'GLACIER'}], 'Expiration': {'Days': 365}}], "
            "'TransitionDefaultMinimumObjectSize': 'all_storage_classes_128K'}\n");
}

TEST_F(S3Commands, PullWithoutLocationFillsTheWorkingDirectory) {
  // Keys ending in "/" become directories, and a key whose ".." parts climb upward is skipped and
  // named on standard output instead of being written.
  server.put("bucket", "logs/", "");
  server.put("bucket", "logs/empty/", "");
  server.put("bucket", "logs/a.txt", "A");
  server.put("bucket", "logs/x/../../outside.txt", "X");
  server.put("bucket", "/abs.txt", "X");
  const fs::path work = dir / "work";
  fs::create_directories(work);
  // Without -l the objects land under the working directory, here work.
  const auto r = vela({"storage", "s3", "pull", "-b", "bucket", "-p", "logs"}, work);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testkit::read_file(work / "logs/a.txt"), "A");
  EXPECT_TRUE(fs::is_directory(work / "logs/empty"));
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
  EXPECT_NE(r.out.find("Skip object key logs/x/../../outside.txt"), std::string::npos) << r.out;
  // The logged paths are absolute and resolved, so the expectations pass work through
  // fs::canonical; the directory path keeps the key's trailing slash.
  EXPECT_TRUE(logged("DEBUG", "Create directory as it does not exist: " + (fs::canonical(work) / "logs/empty/").string()))
      << log_text();
  EXPECT_TRUE(logged("DEBUG", "Download file from S3 - bucket: bucket, object key: logs/a.txt, destination: " +
                                  (fs::canonical(work) / "logs/a.txt").string()))
      << log_text();
}

TEST_F(S3Commands, EveryOperationPassesAStrictSignatureCheck) {
  // The double rebuilds each signature from the header lines it received and refuses a signed
  // header that never arrived: the large file goes up in parts, each sent with "100-continue".
  const auto small = dir.write("small.gz", "bundle");
  // (9 << 20) + 3 bytes is 9 MiB and 3 bytes, more than one 8 MiB part, so this file goes up in
  // parts while small.gz goes in one request; multipart_started of 1 confirms that only this
  // upload used parts.
  const auto large = dir.write("large.bin", std::string((9 << 20) + 3, 'y'));
  server.set_encryption("bucket", "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault>"
                                  "<SSEAlgorithm>AES256</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule>"
                                  "</ServerSideEncryptionConfiguration>");
  server.set_lifecycle("bucket", "<LifecycleConfiguration><Rule><ID>r</ID><Status>Enabled</Status></Rule>"
                                 "</LifecycleConfiguration>");
  fs::create_directories(dir / "out");
  // The pull fetches both uploaded objects into out, so the large file is compared after a full
  // round trip.
  const std::vector<std::vector<std::string>> commands = {
      {"storage", "s3", "upload", "-b", "bucket", "-f", small.string(), "-l", "in/small.gz", "-e"},
      {"storage", "s3", "upload", "-b", "bucket", "-f", large.string(), "-l", "in/large.bin"},
      {"storage", "s3", "pull", "-b", "bucket", "-p", "in/", "-l", (dir / "out").string()},
      {"storage", "s3", "enc", "-b", "bucket"},
      {"storage", "s3", "get-lifecycle", "-b", "bucket"},
  };
  for (const auto& command : commands) {
    const auto r = vela(command);
    EXPECT_EQ(r.exit_code, 0) << command[2] << "\n" << r.out << r.err;
    // "rror" matches both "Error" and "error", so no message of either case may reach standard
    // output.
    EXPECT_EQ(r.out.find("rror"), std::string::npos) << r.out;
  }
  // rfind at position 0 finds "REFUSED" only at the start of a journal line, so any refused
  // request fails this check.
  for (const auto& line : server.journal()) EXPECT_EQ(line.rfind("REFUSED", 0), std::string::npos) << line;
  EXPECT_EQ(server.multipart_started(), 1);
  EXPECT_EQ(testkit::read_file(dir / "out/in/large.bin"), testkit::read_file(large));
  // With -e and the bucket's AES256 default accepted, the small file keeps AES256 and no KMS
  // fallback happens.
  EXPECT_EQ(server.object("bucket", "in/small.gz")->encryption, "AES256");
}

TEST_F(S3Commands, AnswersNestedTooDeeplyAreRefusedNotWalked) {
  std::string deep;
  // 20000 nested elements go far past a 512-level limit: enc still exits 0 and reports an
  // unexpected error, while get-lifecycle exits 1 naming the limit; the check joins both streams
  // because the two commands report on different ones.
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  for (int i = 0; i < 20000; ++i) deep += "</a>";
  server.set_encryption("bucket", "<ServerSideEncryptionConfiguration><Rule>" + deep +
                                      "</Rule></ServerSideEncryptionConfiguration>");
  server.set_lifecycle("bucket", "<LifecycleConfiguration><Rule>" + deep + "</Rule></LifecycleConfiguration>");
  struct Case {
    std::string command;
    int exit_code;
    std::string expected;
  };
  const std::vector<Case> cases = {{"enc", 0, "Bucket: bucket, unexpected error: "},
                                   {"get-lifecycle", 1, "at most 512 levels"}};
  for (const auto& c : cases) {
    const auto r = vela({"storage", "s3", c.command, "-b", "bucket"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.expected), std::string::npos) << r.out << r.err;
  }
}

TEST_F(S3Commands, ProgressLineOnlyOnATerminalAndOnlyUntilSwitchedOff) {
  // one.gz is 3 MiB and two.gz one byte, so the finished line reads "2/2 files, 3.0 MiB, ": 3 MiB
  // plus one byte shown with one decimal.
  dir.write("in/one.gz", std::string(3 * 1024 * 1024, 'x'));
  dir.write("in/two.gz", "2");
  const std::string pattern = (dir / "in").string() + "/*.gz";
  const std::vector<std::string> upload = {"storage", "s3", "upload", "-b", "bucket", "-p", pattern, "-l", "logs/"};
  const std::vector<std::string> pull = {"storage", "s3", "pull", "-b", "bucket", "-p", "logs/", "-l", (dir / "down").string()};
  fs::create_directories(dir / "down");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    std::optional<std::string> no_progress;  // the environment variable
    bool shown;
  };
  // Copies args and appends one argument, leaving the shared command list unchanged.
  auto with = [](std::vector<std::string> args, const char* extra) {
    args.push_back(extra);
    return args;
  };
  // The cases run in order: the first upload puts logs/one.gz and logs/two.gz in the bucket, and
  // the pull cases then fetch them into down.
  const std::vector<Case> cases = {
      {"upload on a terminal", upload, true, std::nullopt, true},
      {"pull on a terminal", pull, true, std::nullopt, true},
      {"option", with(upload, "--no-progress"), true, std::nullopt, false},
      {"environment", pull, true, "1", false},
      {"pipe", upload, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the terminal cases use the pseudo-terminal helper; the "pipe" case uses vela(), where
    // standard error is not a terminal and must stay empty.
    const auto r = c.terminal ? vela_on_terminal(c.args, c.no_progress) : vela(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Both files and all their bytes, in a line rewritten in place and ended at the end.
    EXPECT_EQ(r.err.find("\r2/2 files, 3.0 MiB, ") != std::string::npos, c.shown) << r.err;
    if (c.shown) {
      // A shown progress line must be ended with a newline, so its last rewrite stays on screen.
      EXPECT_EQ(r.err.back(), '\n');
    }
    if (!c.terminal) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out, "") << "scripts read standard output";
  }
  EXPECT_EQ(testkit::read_file(dir / "down/logs/one.gz").size(), 3u * 1024 * 1024);
  EXPECT_EQ(log_text().find(" files, "), std::string::npos) << "never in the log";
}

TEST_F(S3Commands, ASignalStopsAStalledPullWithinASecond) {
  server.put("bucket", "logs/a.bin", std::string(1 << 20, 'a'));
  // The double stalls every download, so the pull hangs until the signal; from kill to exit must
  // take less than 1.5 seconds.
  server.stall_downloads();
  int stalled = 0;
  for (int signal : {SIGTERM, SIGINT}) {
    // Each signal gets its own output directory, so a file left by one round cannot affect the
    // other round's check.
    const fs::path out = dir / ("out-" + std::to_string(signal));
    fs::create_directories(out);
    const pid_t pid = start({"storage", "s3", "pull", "-b", "bucket", "-p", "logs/", "-l", out.string()}, dir / "err");
    ASSERT_GT(pid, 0);
    // ++stalled makes the target 1 in the first round and 2 in the second, waiting for this
    // round's download to stall on top of the earlier one.
    ASSERT_TRUE(server.wait_for_stalled_downloads(++stalled));
    const auto asked = std::chrono::steady_clock::now();
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal instead of stopping the transfer";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(took, 1.5);
    EXPECT_NE(testkit::read_file(dir / "err").find("Interrupted by signal"), std::string::npos)
        << testkit::read_file(dir / "err");
    std::vector<std::string> left;
    // Any regular file under out after the interrupted pull is a partial download, so the list
    // must be empty.
    for (const auto& entry : fs::recursive_directory_iterator(out))
      if (entry.is_regular_file()) left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "a partial download was left behind";
  }
}

}  // namespace
