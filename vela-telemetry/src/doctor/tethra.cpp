/*
 * Runs the tethra connectivity checks, either logging them (status) or building a support archive
 * (report). The report makes a private staging folder, writes each check's table there as a text
 * file, optionally runs tcpdump for a fixed number of steps, copies the node's log files in and
 * zips the folder. Staging and Capture are scope guards: an ExitRequest thrown by
 * stop_if_requested after SIGINT or SIGTERM unwinds through them, so the capture is stopped and
 * the staging folder removed on the way out. Each check takes a staging pointer, null meaning "log
 * to the console".
 */
#include "doctor/tethra.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "doctor/service.hpp"
#include "gleanix/archiver.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/process_env.hpp"
#include "utils/response_holder.hpp"
#include "utils/stop_signal.hpp"
#include "utils/text_format.hpp"

extern char** environ;

namespace vela::doctor {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const utils::Logger& log() {
  static const utils::Logger logger("doctor.tethra");
  return logger;
}

constexpr int CAPTURE_STEPS = 20;
// How long the capture may take to write out what it holds after SIGTERM.
constexpr auto CAPTURE_STOP_GRACE = std::chrono::seconds(2);

// Ends the command with the stop signal's status once SIGINT or SIGTERM arrived; the callers'
// guards remove the staging folder and stop the capture on the way out.
void stop_if_requested() {
  // The status follows the shell convention of 128 plus the signal: SIGINT (2) gives 130; without
  // a recorded signal SIGTERM's number is used.
  if (utils::stop_requested()) throw utils::ExitRequest{128 + (utils::stop_signal() ? utils::stop_signal() : SIGTERM)};
}

// A private folder (mode 0700, only this user) holding the staging folder; removed with the object.
class Staging {
 public:
  // mkdtemp replaces the six X's with a unique suffix and creates the folder with mode 0700; the
  // report folder inside it carries the report name, which becomes the folder name inside the
  // archive.
  explicit Staging(const fs::path& temp_root) {
    std::string pattern = (temp_root / "vela-tethra-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a private folder in " + temp_root.string());
    private_dir_ = pattern;
    folder_ = private_dir_ / TETHRA_REPORT_NAME;
    fs::create_directory(folder_);
  }
  // Removal errors are ignored so the destructor never throws during unwinding.
  ~Staging() {
    std::error_code ec;
    fs::remove_all(private_dir_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& folder() const { return folder_; }
  const fs::path& private_dir() const { return private_dir_; }

 private:
  fs::path private_dir_, folder_;
};

struct Settings {
  utils::TethraConfigHolder holder;
  TethraEndpoint endpoint;
};

// The settings, or "FAILED" and exit status 1 when nothing is configured.
Settings check_tethra_values(const TethraFiles& files) {
  // A configuration with neither host nor port counts as missing.
  Settings s{files.load(), {}};
  s.endpoint = tethra_endpoint(s.holder, "table");
  if (s.endpoint.host.empty() && s.endpoint.port.empty()) {
    log().error(utils::fail_message("FAILED"));
    throw utils::ExitRequest{1};
  }
  return s;
}

// The file holds the title line, then the table; a failed flush throws naming the file.
void write_result(const fs::path& file, const std::string& title, const std::string& table) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << title << "\n" << table << "\n";
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

void report_tethra(Settings& s, const fs::path* staging) {
  // Staged results use the json format and console output the table format for the probes and DNS
  // answers.
  const std::string format = staging ? "json" : "table";
  ProbeDeadline unlimited;
  const bool ok = tethra_reachable(s.holder, s.endpoint, format, unlimited);
  Json rows = Json::object();
  rows["TETHRA address"] = s.endpoint.host + ":" + s.endpoint.port;
  rows["DNS Answers"] = get_tethra_answers(s.endpoint.host, format);
  rows["TETHRA is accessible"] = getResult(ok, format);
  const std::string table = utils::ResponseHolder(rows).to_table();
  if (staging) {
    write_result(*staging / CONNECTIVITY_RESULT_FILE, "Connectivity checks:", table);
  } else {
    log().info(table);
  }
}

void autossh_service_check(const fs::path* staging) {
  const std::string table =
      utils::format_table({{"autossh", DoctorService("pretty").get_service_report_by_name("autossh")}}, {});
  if (staging) {
    write_result(*staging / SERVICE_RESULT_FILE, "Services: ", table);
  } else {
    log().info(table);
  }
}

// No proxy host means no proxy section at all; the table shows only whether a user is set, not the
// user.
void check_proxy(const Settings& s, const fs::path* staging) {
  const ProxyEndpoint& proxy = s.endpoint.proxy;
  if (proxy.host.empty()) return;
  const std::string table = utils::format_table(
      {{"host", proxy.host}, {"port", proxy.port}, {"auth", proxy.user.empty() ? "NO" : "YES"}}, {});
  if (staging) {
    write_result(*staging / PROXY_RESULT_FILE, "Proxy settings: ", table);
  } else {
    log().info("Proxy settings:");
    log().info(table);
  }
}

// Tries each PATH entry in order and returns the first executable candidate; without PATH,
// "/usr/bin:/bin" is searched. An empty entry means the current folder: in "/usr/bin::/bin" or
// "/bin:" it tries "./tcpdump".
std::optional<fs::path> find_on_path(const std::string& program) {
  const std::string path = utils::process_env::get("PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The capture process: stopped with SIGTERM so it writes out what it holds, killed only when it
// does not end within the grace; always reaped.
class Capture {
 public:
  Capture(const fs::path& program, const std::vector<std::string>& args, const fs::path& error_file)
      : error_file_(error_file) {
    // posix_spawn gets the full path, so no second PATH search happens; argv[0] is that path.
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and output go to /dev/null and standard error to a 0600 file, truncated,
    // which error_text later reads back.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) throw std::runtime_error(std::string("cannot start tcpdump: ") + std::strerror(rc));
  }
  ~Capture() { stop(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // True once the process has ended by itself (it is then reaped).
  bool ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    // WNOHANG makes this a poll; reaping sets pid_ to -1, which turns later stop calls into
    // no-ops.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  std::string error_text() const {
    std::ifstream in(error_file_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  // SIGTERM first so tcpdump can flush its capture file, then polling every 20 ms for up to the
  // two-second grace.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + CAPTURE_STOP_GRACE;
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  fs::path error_file_;
};

// Flushed at once so the dots appear during each wait rather than when the buffer fills.
void write_progress(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void collect_tcpdump_output(const std::string& host, const std::string& port, const Staging& staging,
                            std::chrono::milliseconds step) {
  // Host and port become separate tcpdump filter words, so they are checked first; a bad value
  // skips the capture but the report goes on.
  if (!is_capture_host(host) || !is_capture_port(port)) {
    log().info(fmt::format("Cannot capture traffic for host '{}' and port '{}': the host must be a host name or an IP "
                           "address and the port a number",
                           host, port));
    return;
  }
  const auto tcpdump = find_on_path("tcpdump");
  if (!tcpdump) {
    log().info("tcpdump is not installed on this machine. please install it");
    return;
  }
  Capture capture(*tcpdump,
                  {"-i", "any", "host", host, "and", "port", port, "-w", (staging.folder() / CAPTURE_FILE).string()},
                  staging.private_dir() / "tcpdump.err");
  log().info(fmt::format("Capturing tcpdump (host: {}, port: {}) ... Please wait for 60 seconds ...", host, port));
  // Twenty steps of the default 3000 ms make the announced 60 seconds; the newline before leaving
  // ends the line of dots.
  for (int i = 0; i < CAPTURE_STEPS; ++i) {
    utils::wait_for_stop(step);
    if (utils::stop_requested()) {
      write_progress("\n");
      stop_if_requested();
    }
    // A tcpdump that exits early (for example for lack of rights) logs its error text and the
    // report continues without a complete capture.
    if (capture.ended()) {
      write_progress("\n");
      log().error(utils::fail_message("tcpdump ended before the capture was complete: " + capture.error_text()));
      return;
    }
    write_progress(".");
  }
  write_progress("\n");
  // Stopped explicitly so the success message follows a finished pcap file; the destructor then
  // does nothing.
  capture.stop();
  log().info("tcpdump captured successfully!");
}

void collect_files_and_create_archive(const std::vector<fs::path>& files, const Staging& staging,
                                      const std::string& output) {
  log().info(fmt::format("Start copying file into {} ...", staging.folder().string()));
  for (const auto& file : files) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      log().info(fmt::format("File '{}' does not exist. Skipping from collection", file.string()));
      continue;
    }
    log().info(fmt::format("Collecting file: {} ...", file.string()));
    // Files are copied flat by file name, so a later file with the same name replaces an earlier
    // one; a failed copy is logged, not fatal.
    fs::copy_file(file, staging.folder() / file.filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) log().info(fmt::format("Cannot copy {}: {}", file.string(), ec.message()));
    stop_if_requested();
  }
  fs::path destination = TETHRA_REPORT_NAME;
  std::error_code ec;
  // Empty output keeps the report name in the working folder; an existing folder receives the
  // report name inside it; anything else is taken as the path.
  if (!output.empty()) {
    if (fs::is_directory(output, ec)) {
      destination = fs::path(output) / TETHRA_REPORT_NAME;
      log().info(fmt::format("Path '{}' is an already existing directory. Use '{}' as destination.", output,
                             destination.string() + ".zip"));
    } else {
      destination = output;
    }
  }
  std::string text = destination.string();
  // A trailing ".zip" is removed so it is not doubled: "out/r.zip" becomes the absolute
  // ".../out/r" and is announced as ".../out/r.zip".
  if (text.size() >= 4 && text.compare(text.size() - 4, 4, ".zip") == 0) text.resize(text.size() - 4);
  destination = fs::absolute(text);
  if (!fs::exists(destination.parent_path(), ec)) {
    log().info(fmt::format("Path {} do not exist. Creating it ...", destination.parent_path().string()));
    fs::create_directories(destination.parent_path());
  }
  log().info(fmt::format("Writing report into {} ...", destination.string() + ".zip"));
  gleanix::Archiver(staging.folder(), destination, "zip", true).make_archive();
}

}  // namespace

bool is_capture_host(const std::string& host) {
  // 253 is the longest host name allowed; the buffer fits an IPv6 address, the larger of the two
  // literals.
  if (host.empty() || host.size() > 253) return false;
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
  // A host name: labels of letters, digits and hyphens, not starting or ending with a hyphen.
  std::size_t label = 0;
  // The end of the string counts as a dot, closing the last label; an empty label (as in "a..b",
  // ".a" or "a.") fails on label == 0 before host[i - 1] is read.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // host[i - label] is the label's first character, so "-a.b" and "a-.b" both fail.
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    ++label;
  }
  return true;
}

bool is_capture_port(const std::string& port) {
  // One to five decimal digits, so the value cannot carry filter words or options.
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

void tethra_status(const TethraStatusOptions& options) {
  Settings s = check_tethra_values(options.sources.files);
  log().info("Connectivity checks:");
  report_tethra(s, nullptr);
  if (!s.endpoint.v2) {
    log().info("Service checks:");
    autossh_service_check(nullptr);
  }
  check_proxy(s, nullptr);
}

void tethra_report(const TethraReportOptions& options) {
  // Handlers go in first so a signal during any later step becomes a stop request rather than
  // killing the process mid-write.
  utils::install_stop_handlers();
  // Staging exists before the settings check, so even the "FAILED" exit removes it.
  Staging staging(options.sources.temp_root);
  Settings s = check_tethra_values(options.sources.files);
  const fs::path& folder = staging.folder();
  log().info("Running connectivity checks...");
  report_tethra(s, &folder);
  stop_if_requested();
  if (!s.endpoint.v2) {
    log().info("Running service checks...");
    autossh_service_check(&folder);
  }
  log().info("Gathering proxy settings...");
  check_proxy(s, &folder);
  stop_if_requested();
  if (!options.skip_tcpdump) {
    std::string host = s.endpoint.host, port = s.endpoint.port;
    // With both a proxy host and port set, the traffic goes to the proxy, so the proxy is captured
    // instead of the endpoint.
    if (!s.endpoint.proxy.host.empty() && !s.endpoint.proxy.port.empty()) {
      host = s.endpoint.proxy.host;
      port = s.endpoint.proxy.port;
    }
    collect_tcpdump_output(host, port, staging, options.sources.capture_step);
  }
  collect_files_and_create_archive(options.sources.collected, staging, options.output);
  log().info(utils::success_message("DONE"));
}

}  // namespace vela::doctor
