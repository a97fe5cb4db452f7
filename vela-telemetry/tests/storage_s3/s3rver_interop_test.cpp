// The client against s3rver (npm), an S3 implementation written by others: uploads of both kinds,
// listings longer than one page, and downloads, read back and compared byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <iostream>

#include "s3_test_support.hpp"
#include "storage/s3/s3.hpp"
#include "testkit/env.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace s3 = vela::storage::s3;

namespace {

// s3rver running in the background for the life of the object.
class S3rver {
 public:
  // s3rver is told its port; another test may take that port first, so start it again on a new
  // one until s3rver itself is the listener.
  S3rver(const fs::path& data_dir, const std::string& bucket) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = testkit::port_for_child();
      start(data_dir, bucket);
      ready_ = pid_ > 0 && testkit::listens_on(pid_, port_, std::chrono::seconds(30));
      if (!ready_) stop();
    }
  }
  ~S3rver() { stop(); }
  bool ready() const { return ready_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void start(const fs::path& data_dir, const std::string& bucket) {
    const std::string program = std::string(S3RVER_DIR) + "/node_modules/.bin/s3rver";
    std::vector<std::string> args = {program, "-d", data_dir.string(), "-a", "127.0.0.1", "-p",
                                     std::to_string(port_), "-s", "--configure-bucket", bucket};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Its continuation tokens use a cipher that current OpenSSL keeps in the legacy provider.
    std::vector<std::string> env_text = {"NODE_OPTIONS=--openssl-legacy-provider"};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("NODE_OPTIONS=", 0) != 0) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

bool s3rver_available() {
  testkit::RunOptions options;
  options.timeout = std::chrono::minutes(9);
  const auto result = testkit::run({"/bin/bash", S3RVER_INSTALL, S3RVER_DIR}, options);
  if (!fs::exists(std::string(S3RVER_DIR) + "/node_modules/.bin/s3rver")) std::cerr << result.out << result.err;
  return fs::exists(std::string(S3RVER_DIR) + "/node_modules/.bin/s3rver");
}

TEST(S3rverInterop, UploadListAndPullRoundTrip) {
  if (!s3rver_available()) TESTKIT_SKIP_UNLESS_CI("s3rver could not be installed from npm (no registry?)");
  testkit::TempDir dir("s3rver");
  S3rver server(dir / "data", "interop");
  ASSERT_TRUE(server.ready()) << "s3rver did not start";

  auto env = s3test::env_for(server.endpoint());
  env["AWS_ACCESS_KEY_ID"] = "S3RVER";
  env["AWS_SECRET_ACCESS_KEY"] = "S3RVER";
  auto options = s3test::options_for(env);
  options.multipart_threshold = 5 << 20;  // the service's smallest part size
  options.part_size = 5 << 20;

  // One multipart object, one single PUT, and more small objects than fit one listing page.
  const auto big = dir.write("out/big.bin", s3test::pattern_bytes((11 << 20) + 3));
  const auto small = dir.write("out/small name.txt", "small");
  s3::upload("interop", big, std::nullopt, "bundle/", std::nullopt, false, options);
  s3::upload("interop", small, std::nullopt, "bundle/", std::nullopt, true, options);
  for (int i = 0; i < 1003; ++i) dir.write("many/f" + std::to_string(i) + ".log", std::to_string(i));
  s3::upload("interop", std::nullopt, (dir / "many").string() + "/*.log", "many", std::nullopt, false, options);

  s3::pull("interop", "", dir / "back", std::nullopt, options);
  EXPECT_EQ(testkit::read_file(dir / "back/bundle/big.bin"), testkit::read_file(big));
  EXPECT_EQ(testkit::read_file(dir / "back/bundle/small name.txt"), "small");
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir / "back/many")) {
    const std::string name = entry.path().stem().string();
    EXPECT_EQ(testkit::read_file(entry.path()), name.substr(1)) << name;
    ++count;
  }
  EXPECT_EQ(count, 1003);
}

}  // namespace
