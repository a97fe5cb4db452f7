// The HTTP client and archive libraries are loaded when first used, never at start: the
// program must start (and fail) without them, and say clearly when a command needs one.
#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gleanix/archive_library.hpp"
#include "testkit/mount_ns.hpp"
#include "testkit/net.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "utils/curl_library.hpp"

namespace fs = std::filesystem;
using vela::utils::LibraryUnavailable;

namespace {

// The file the dynamic loader picks for `soname` on this machine.
fs::path installed_file(const char* soname) {
  // RTLD_NOW resolves every symbol at once. If the library cannot be found or loaded, the result
  // is an empty path, which the caller asserts against.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return {};
  link_map* map = nullptr;
  fs::path file;
  // l_name in the link map is the path the loader actually used. canonical follows symlinks, so a
  // later bind mount covers the real file rather than a soname link.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) file = fs::canonical(map->l_name);
  dlclose(handle);
  return file;
}

// Returns the NEEDED lines from readelf's dynamic section, joined with newlines for use in failure
// messages. These are the shared libraries the loader must bring in before the program runs.
std::string needed_libraries(const fs::path& program) {
  auto r = testkit::run({"/usr/bin/readelf", "--dynamic", program.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string needed;
  for (const auto& line : testkit::lines(r.out)) {
    if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
  }
  return needed;
}

}  // namespace

// Each case must throw LibraryUnavailable with a message containing every expected fragment.
// Returning normally is a failure, and gtest reports any other exception type as a failure too.
// libz.so.1 loads but lacks the required entry point, which gives the third kind of message.
TEST(LazyLibraries, LoadFailuresNameTheLibraryAndTheReason) {
  testkit::TempDir dir;
  const std::string not_a_library = dir.write("libfake.so.4", "not a shared object\n").string();
  auto curl = [](const std::string& file) { vela::utils::load_curl_library(file); };
  auto archive = [](const std::string& file) { vela::gleanix::load_archive_library(file); };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> load;
    std::string file;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"curl: no such library", curl, "libvela-absent.so.0",
       {"cannot load the HTTP client library (libvela-absent.so.0): ", "No such file"}},
      {"curl: not a shared object", curl, not_a_library,
       {"cannot load the HTTP client library (" + not_a_library + "): "}},
      {"curl: another library", curl, "libz.so.1", {"cannot use libz.so.1: it has no curl_global_init"}},
      {"archive: no such library", archive, "libvela-absent.so.0",
       {"cannot load the archive library (libvela-absent.so.0): ", "No such file"}},
      {"archive: another library", archive, "libz.so.1", {"cannot use libz.so.1: it has no archive_write_new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.load(c.file);
      ADD_FAILURE() << "loaded";
    } catch (const LibraryUnavailable& e) {
      for (const auto& text : c.expected) EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

TEST(LazyLibraries, TheRealLibrariesLoadAndWork) {
  const auto& curl = vela::utils::curl_library();
  EXPECT_EQ(&curl, &vela::utils::curl_library());  // loaded once
  CURLU* url = curl.url();
  ASSERT_NE(url, nullptr);
  // The URL is only parsed, never fetched. The port is read back through the loaded url_get and
  // released with the library's own free.
  ASSERT_EQ(curl.url_set(url, CURLUPART_URL, "https://example.invalid:8443/a?b=c", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(curl.url_get(url, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "8443");
  curl.free(port);
  curl.url_cleanup(url);

  // Creating and freeing a writer with the pax restricted format calls the archive library's
  // resolved functions without writing any data.
  const auto& ar = vela::gleanix::archive_library();
  archive* writer = ar.write_new();
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(ar.write_set_format_pax_restricted(writer), ARCHIVE_OK);
  EXPECT_EQ(ar.write_free(writer), ARCHIVE_OK);
}

TEST(LazyLibraries, TheProgramDoesNotLinkThemOrTheStaticallyLinkedOnes) {
  const std::string needed = needed_libraries(testkit::bin("vela-telemetry"));
  // A libc entry shows that readelf's output was really read, so the absent names checked below
  // are a real result rather than empty output.
  ASSERT_NE(needed.find("libc.so"), std::string::npos) << needed;  // readelf did list something
  for (const char* library : {"libcurl", "libarchive", "libyaml-cpp", "libcrypto++", "libpcre", "libpugixml"}) {
    EXPECT_EQ(needed.find(library), std::string::npos) << library << " is linked:\n" << needed;
  }
}

// In a private mount namespace, the real files of both libraries are replaced by a non-library, so
// loading either one fails. The program must still print its version and reject an unknown
// command. Only the command that uses the HTTP client reports the load error.
TEST(LazyLibraries, TheProgramRunsWithoutThemAndSaysWhenACommandNeedsOne) {
  TESTKIT_REQUIRE_MOUNT_NS();
  testkit::TempDir dir;
  const fs::path broken = dir.write("broken.so", "not a shared object\n");
  testkit::MountPlan plan;
  // installed_file must find each library on this machine. Its resolved path is the bind target,
  // so the loader opens the broken file instead.
  for (const char* soname : {vela::utils::CURL_LIBRARY_NAME, vela::gleanix::ARCHIVE_LIBRARY_NAME}) {
    const fs::path file = installed_file(soname);
    ASSERT_FALSE(file.empty()) << soname;
    plan.binds.emplace_back(broken, file);
  }
  testkit::RunOptions options;
  options.env = {{"VELA_TELEMETRY_LOGGER_DIR", dir.path().string()}};
  const testkit::ClosedPort closed;
  const std::string closed_url = closed.url() + "/";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string in_err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, ""},
      {{"nosuchcommand"}, 2, "Error: "},
      {{"utils", "check-connection", "--url", closed_url}, 1,
       "error: cannot load the HTTP client library (libcurl.so.4): "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testkit::bin("vela-telemetry").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    auto r = testkit::run_in_mount_ns(argv, plan, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // An empty in_err always matches, so the --version case checks only its exit code and that it
    // printed something.
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    if (c.exit_code == 0) {
      EXPECT_FALSE(r.out.empty());
    }
  }
}
