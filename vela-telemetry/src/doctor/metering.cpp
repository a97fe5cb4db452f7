/*
 * Diagnoses and drives metering heartbeats: finds which logging agent flavour is installed, reads
 * its metering output settings, counts and ships heartbeat files, and reports health.
 * metering_status_check checks configuration files, service states, buffer size, heartbeat event
 * fields, endpoint reachability with a test put, and heartbeat file counts. In JSON mode it fills
 * a MeteringDetails message, logs it, and saves it both as doctor status and as an OpenMetrics
 * file. metering_process_all packs heartbeat lines into records under a weight limit and sends
 * them, oldest file first. The Salt functions run the JSON status on every minion and gather the
 * answers into one report, or stop, clean and restart the agent.
 */
#include "doctor/metering.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "doctor/fluentd.hpp"
#include "nodestatus/schema.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/json_writer.hpp"
#include "utils/message_map.hpp"
#include "utils/program_runner.hpp"
#include "utils/response_holder.hpp"
#include "utils/text.hpp"
#include "utils/text_format.hpp"
#include "utils/timeout.hpp"
#include "utils/unique_fd.hpp"
#include "utils/version.hpp"
#include "utils/replacement_file.hpp"
#include "utils/utf8.hpp"

namespace vela::doctor {
namespace {

namespace fs = std::filesystem;

// Namespace-scope object, constructed during static initialisation.
const utils::Logger logger("doctor.metering");

// Each heartbeat file is read through one buffer of this size.
constexpr std::size_t kCountChunkBytes = 1048576;
// The first line is read for its timestamp only; a longer one cannot be a heartbeat event.
constexpr std::size_t kFirstLineLimit = 1048576;

// Removes every double quote, not just the outer ones: "a"b" becomes ab.
std::string unquoted(std::string text) {
  std::erase(text, '"');
  return text;
}

// Splits on any whitespace, so a configuration value containing spaces keeps only its first word
// when taken as w[1].
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Line feeds in a block, sixteen bytes at a time where SSE2 is there (every x86-64): a plain loop
// costs more CPU than reading the file, and the count runs on files of a gigabyte.
std::uint64_t count_line_feeds(const char* data, std::size_t size) {
  std::uint64_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  // The length rounded down to a multiple of 16. For 40 bytes, 32 go through the SIMD loop and the
  // last 8 are counted by std::count below.
  const std::size_t whole = size - size % 16;
  while (i < whole) {
    // Each byte lane counts up to 255 matches before the lanes are summed.
    const std::size_t end = std::min(whole, i + 255 * 16);
    __m128i lanes = zero;
    for (; i < end; i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      // A matching byte compares to 0xFF, which is -1 in that lane, so subtracting the mask adds
      // one to the lane's count.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, line_feed));
    }
    // Summing absolute differences against zero adds the eight bytes of each half into two 16-bit
    // results, at word 0 and word 4; the next line reads both.
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  return count + static_cast<std::uint64_t>(std::count(data + i, data + size, '\n'));
}

// Converts a millisecond "timestamp" to seconds. Integers use integer division, so 5999 gives 5;
// doubles and numeric strings are truncated, so "5999.5" gives 5. A string with trailing
// characters, an empty or out-of-range string, a missing key or a non-object gives nothing.
std::optional<std::int64_t> timestamp_seconds(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto it = event.find("timestamp");
  if (it == event.end()) return std::nullopt;
  double millis = 0;
  if (it->is_number()) {
    millis = it->get<double>();
    if (it->is_number_integer()) return it->get<std::int64_t>() / 1000;
  } else if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    millis = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Seconds beyond about 9.2e18 do not fit in int64, so they are refused before the cast.
  if (!std::isfinite(millis) || std::fabs(millis / 1000) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(millis / 1000));
}

// OK maps to 0 and NOK to 1; any other word is reported as UNKNOWN with 2. For example,
// ("ingestra_reachable", "NOK") gives the prefix, then ingestra_reachable{doctor_status="NOK"} 1.
std::string health_metric(const char* name, const std::string& word) {
  const std::string status = word == "OK" || word == "NOK" ? word : "UNKNOWN";
  const char* value = word == "OK" ? "0" : word == "NOK" ? "1" : "2";
  return std::string(METERING_METRIC_PREFIX) + name + "{doctor_status=\"" + status + "\"} " + value;
}

// Label values may hold anything a configuration holds; these three would break the line.
std::string label_value(std::string_view text) {
  // Example: a"b becomes a\"b, and a line feed becomes the two characters \n.
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The ingestion client of the agent's metering output.
ingestra::ClientSpec ingestra_client(const MeteringIngestraSettings& settings,
                                     const std::optional<utils::ProxySettings>& proxy,
                                     const ingestra::SystemPaths& system_paths) {
  ingestra::ClientSpec client;
  // Credential files are only set when the settings name one; every other field is copied over as
  // it is.
  if (settings.credential_file) client.credential_files = {*settings.credential_file};
  client.url = settings.endpoint;
  client.profile = settings.profile;
  client.access_key_field = settings.access_key_field;
  client.private_key_field = settings.private_key_field;
  client.proxy = proxy;
  client.paths = system_paths;
  return client;
}

}  // namespace

// td-agent is chosen only when the vela-logging-agent folder is missing and td-agent exists.
// Otherwise the vela paths are returned, even when neither folder exists. A failed existence check
// counts as absent.
LoggingAgentFlavour logging_agent_flavour(const fs::path& etc, const fs::path& var_log) {
  std::error_code ec;
  if (!fs::exists(etc / "vela-logging-agent", ec) && fs::exists(etc / "td-agent", ec)) {
    return {"td-agent", etc / "td-agent" / "ingestra_metering.conf", var_log / "td-agent"};
  }
  return {"vela-logging-agent", etc / "vela-logging-agent" / "ingestra_metering.conf",
          var_log / "vela-logging-agent"};
}

// Each line's first word is the key and its second word the value; later lines override earlier
// ones. An unreadable file yields the defaults, including an empty endpoint, which callers treat
// as "no configuration".
MeteringIngestraSettings read_metering_ingestra_settings(const fs::path& metering_conf,
                                                         const std::optional<fs::path>& credential_file) {
  MeteringIngestraSettings settings;
  std::ifstream in(metering_conf);
  for (std::string line; in && std::getline(in, line);) {
    const auto w = words(line);
    if (w.size() < 2) continue;
    const std::string& key = w[0];
    // Quotes are removed from the endpoint and proxy fields, while headers and stream_name are
    // kept exactly as written.
    if (key == "endpoint") settings.endpoint = unquoted(w[1]);
    else if (key == "proxy_url") settings.proxy_url = unquoted(w[1]);
    else if (key == "proxy_username") settings.proxy_username = unquoted(w[1]);
    else if (key == "proxy_password") settings.proxy_password = unquoted(w[1]);
    else if (key == "headers") settings.headers = w[1];
    else if (key == "stream_name") settings.stream_name = w[1];
    else if (key == "credential_file") {
      settings.credential_file = w[1];
      settings.profile = "ingestra";
    }
  }
  // A credential file passed by the caller replaces one from the configuration and resets the
  // profile and key fields to the library defaults.
  if (credential_file) {
    settings.credential_file = *credential_file;
    settings.profile = ingestra::DEFAULT_PROFILE;
    settings.access_key_field = ingestra::DEFAULT_ACCESS_KEY_FIELD;
    settings.private_key_field = ingestra::DEFAULT_PRIVATE_KEY_FIELD;
  }
  return settings;
}

// Collects every regular file in the folder whose name starts with the given file's name, so
// rotated copies such as name.1 come along with the file itself. The order is directory order, and
// a listing error ends the scan quietly. A bare file name is looked up in ".".
std::vector<fs::path> heartbeat_files(const fs::path& heartbeat_json_file) {
  std::vector<fs::path> files;
  const fs::path folder = heartbeat_json_file.has_parent_path() ? heartbeat_json_file.parent_path() : ".";
  const std::string prefix = heartbeat_json_file.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().filename().string().rfind(prefix, 0) == 0 && it->is_regular_file(type_ec)) {
      files.push_back(it->path());
    }
  }
  return files;
}

// row_count is the number of line feeds, so a last line without one is not counted. A file that
// cannot be opened reports zero rows and no timestamp.
HeartbeatFileInfo heartbeat_file_info(const fs::path& file) {
  HeartbeatFileInfo info{file, 0, std::nullopt};
  // Plain reads into one buffer: no stream layer between the page cache and the count.
  const utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return info;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> chunk(kCountChunkBytes);
  std::string first_line;
  bool first_done = false;
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end, or a read error: the lines so far
    const auto size = static_cast<std::size_t>(got);
    const char* begin = chunk.data();
    // The first line may cross chunk boundaries; collecting stops at its line feed or once
    // kFirstLineLimit bytes are held.
    if (!first_done) {
      const char* end = std::find(begin, begin + size, '\n');
      const std::size_t room = kFirstLineLimit - first_line.size();
      first_line.append(begin, std::min<std::size_t>(static_cast<std::size_t>(end - begin), room));
      first_done = end != begin + size || first_line.size() >= kFirstLineLimit;
    }
    info.row_count += count_line_feeds(begin, size);
  }
  if (info.row_count > 0) {
    // Parsing with exceptions off returns a discarded value on bad JSON, which timestamp_seconds
    // rejects as a non-object.
    info.first_event_seconds = timestamp_seconds(nlohmann::json::parse(first_line, nullptr, false));
  }
  return info;
}

std::string metering_openmetrics_text(const MeteringMetrics& metrics) {
  std::vector<std::string> lines;
  // The details line appears only when both the endpoint and the proxy text are present.
  // proxy="No" means the proxy text was "NO PROXY".
  if (metrics.endpoint && metrics.proxy_url) {
    lines.push_back(std::string(METERING_METRIC_PREFIX) + "ingestra_details{ingestra_endpoint=\"" +
                    label_value(*metrics.endpoint) + "\", proxy=\"" +
                    (*metrics.proxy_url == "NO PROXY" ? "No" : "Yes") + "\"} 0");
  }
  lines.push_back(std::string(METERING_METRIC_PREFIX) + "heartbeat_event_count " +
                  std::to_string(metrics.heartbeat_event_count));
  const MeteringHealth& h = metrics.health;
  lines.push_back(health_metric("ingestra_reachable", h.ingestra_reachable));
  lines.push_back(health_metric("ingestra_test_response", h.ingestra_test_response));
  lines.push_back(health_metric("logging_agent_config", h.logging_agent_config));
  lines.push_back(health_metric("logging_service_running", h.logging_service_running));
  lines.push_back(health_metric("heartbeat_config", h.heartbeat_config));
  lines.push_back(health_metric("heartbeat_agent_running", h.heartbeat_agent_running));
  // Every line ends with a line feed: the node exporter refuses a file whose last line lacks one.
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

void save_openmetrics_format(const MeteringMetrics& metrics, const fs::path& metrics_folder) {
  std::error_code ec;
  if (!fs::is_directory(metrics_folder, ec)) return;
  // Any file named like the target plus a dot is a leftover temporary file from an earlier or
  // parallel run, and is removed before this run writes its own, target.<pid>.
  const std::string stale_prefix = std::string(METERING_OPENMETRICS_FILE) + ".";
  for (fs::directory_iterator it(metrics_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(stale_prefix, 0) == 0) {
      std::error_code remove_ec;
      fs::remove(it->path(), remove_ec);
    }
  }
  const fs::path target = metrics_folder / METERING_OPENMETRICS_FILE;
  utils::ReplacementFile file =
      utils::ReplacementFile::create(target, stale_prefix + std::to_string(::getpid()));
  file.write(metering_openmetrics_text(metrics));
  // Another run may have swept our temporary file away in the meantime: its own file wins then.
  file.commit_unless_removed();
}

// Worked examples: "abc" is ASCII and weighs 49 + 3 = 52. "é\n" is valid UTF-8 with widest code
// point 0xE9, so it weighs 73 + 2 = 75. Three bytes ending in 0xFF are not UTF-8 and weigh 76 + 12
// = 88.
std::size_t heartbeat_line_weight(std::string_view line) {
  // Heartbeats are ASCII: settle those without decoding a character.
  if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return 49 + line.size();
  // Bytes that are not UTF-8 have no width to go by: the widest rule, one character per byte.
  if (!utils::is_valid_utf8(line)) return 76 + 4 * line.size();
  std::size_t characters = 0;
  char32_t widest = 0;
  // next_code_point moves i past one code point, so characters counts code points, not bytes.
  for (std::size_t i = 0; i < line.size(); ++characters) {
    widest = std::max(widest, utils::next_code_point(line, i));
  }
  if (widest < 0x80) return 49 + characters;
  if (widest < 0x100) return 73 + characters;
  if (widest < 0x10000) return 74 + 2 * characters;
  return 76 + 4 * characters;
}


void metering_process_all(const MeteringProcessAllOptions& options) {
  const fs::path conf = options.logging_agent_conf.value_or(logging_agent_flavour().metering_conf);
  const MeteringIngestraSettings settings = read_metering_ingestra_settings(conf, options.credential_file);
  // Without an endpoint there is nowhere to send, so the run ends here before any file is read.
  if (settings.endpoint.empty()) utils::exit_with_error(logger, "Cannot find metering ingestra configuration. Exiting ...");

  std::optional<utils::ProxySettings> proxy;
  if (!settings.proxy_url.empty()) {
    proxy.emplace(std::nullopt, settings.proxy_url, settings.proxy_username, settings.proxy_password);
  }
  std::vector<std::string> headers;
  // Splits headers at commas. "a,,b" gives "a", "", "b", while a trailing comma adds no empty
  // piece because the remaining text is empty by then.
  for (std::string_view rest = settings.headers; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    headers.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }

  const ingestra::ClientSpec client = ingestra_client(settings, proxy, options.system_paths);
  ingestra::PutRecordRequest request;
  request.credential_file = settings.credential_file.value_or(fs::path());
  request.url = settings.endpoint;
  request.headers = headers;
  request.stream = settings.stream_name;
  request.proxy = proxy;
  request.system_paths = options.system_paths;
  request.api = ingestra::prepare_api(client, ingestra::PUT_RECORD_PATH);

  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const fs::path& file : heartbeat_files(options.heartbeat_json_file)) {
    std::error_code ec;
    // When the time cannot be read, last_write_time reports file_time_type::min(), so that file
    // sorts first.
    files.emplace_back(fs::last_write_time(file, ec), file);
  }
  // Oldest file first, so older heartbeats are sent earlier; files with equal times keep their
  // directory order.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::uint64_t sent = 0;
  // Moves the buffer into the request, then empties it for reuse. On ExitRequest it logs how many
  // records had already gone and rethrows, stopping the whole run.
  const auto send = [&](std::string& buffer) {
    request.value = std::move(buffer);
    try {
      ingestra::put_record(request);
    } catch (const utils::ExitRequest&) {
      logger.error("Sending heartbeats failed after " + std::to_string(sent) + " record(s) were sent.");
      throw;
    }
    ++sent;
    buffer.clear();
  };
  for (const auto& [time, file] : files) {
    logger.info("Processing heartbeats from file: " + file.string());
    std::ifstream in(file, std::ios::binary);
    std::string buffer;
    std::size_t weight = 0;
    bool warned = false;
    for (std::string line; std::getline(in, line);) {
      // getline drops the line feed; it is put back unless this was a last line with no line feed,
      // so the bytes sent match the file.
      if (!in.eof()) line += '\n';
      // Warns once per file; the bytes are sent unchanged either way.
      if (!warned && !utils::is_valid_utf8(line)) {
        logger.warning("Heartbeat file " + file.string() + " holds bytes that are not UTF-8; they are sent as they are.");
        warned = true;
      }
      const std::size_t line_weight = heartbeat_line_weight(line);
      // A record never spans two files. A line whose own weight exceeds the limit still goes out,
      // as a record by itself.
      if (weight + line_weight > METERING_RECORD_WEIGHT_LIMIT) {
        if (!buffer.empty()) send(buffer);
        buffer = std::move(line);
        weight = line_weight;
      } else {
        buffer += line;
        weight += line_weight;
      }
    }
    if (!buffer.empty()) send(buffer);
  }
  logger.info("Sent " + std::to_string(sent) + " heartbeat record(s).");
}

namespace {

namespace telemetry = ::vela::telemetry;
using Json = nlohmann::ordered_json;

// Salt answers and node texts deeper than any status document are refused before anything
// walks them (writing them back out would recurse that deep).
constexpr std::size_t kMaxJsonDepth = 100;
constexpr auto kStatTimeLimit = std::chrono::seconds(10);

telemetry::HealthStatus health(bool ok) { return ok ? telemetry::OK : telemetry::NOK; }

// A problem in the check's outcome: shown in the failure colour in table mode; in JSON mode
// standard output belongs to the document, so it goes to the log file only.
void report_problem(bool json, const std::string& message) {
  // Standard output in JSON mode carries only the document, so problems go to debug there.
  json ? logger.debug(message) : logger.error(utils::fail_message(message));
}

std::string local_date(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Either a failed conversion or a failed format gives "NONE", the same text the table uses for a
  // missing date.
  if (::localtime_r(&time, &parts) == nullptr) return "NONE";
  char text[64];
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) ? std::string(text) : "NONE";
}

// The change time of /proc, which is the boot time.
std::optional<std::int64_t> boot_timestamp(const fs::path& stat) {
  // Runs the given stat binary with a 10 second limit. Only output that is a whole integer is
  // accepted; anything else is logged with the exit code and stderr.
  const utils::CommandResult result =
      utils::run_command(std::vector<std::string>{stat.string(), "-c", "%Z", "/proc/"}, {.time_limit = kStatTimeLimit});
  if (result.exit_status == 0) {
    const std::string text = utils::trim(result.standard_output);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  }
  logger.debug(fmt::format("systemBootTimestamp will be missing from metering status json response because of: "
                           "ret code: {}, stdErr: {}",
                           result.exit_status, result.standard_error));
  return std::nullopt;
}

// The "Event" section of the heartbeat configuration; nothing when it is missing or unreadable.
std::map<std::string, std::string> heartbeat_event_fields(const fs::path& heartbeat_conf, bool json) {
  std::ifstream in(heartbeat_conf, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ingestra::IniSections sections;
  try {
    // A missing file gives an empty text here, which parses to no sections and so no fields. Only
    // a parse error is reported as a problem.
    ingestra::parse_ini(text.str(), heartbeat_conf.string(), sections);
  } catch (const ingestra::CredentialError& e) {
    report_problem(json, std::string("Cannot read the heartbeat configuration: ") + e.what());
    return {};
  }
  const auto it = sections.find("Event");
  return it == sections.end() ? std::map<std::string, std::string>{} : it->second;
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped), without parsing.
std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

void check_depth(std::string_view text) {
  if (json_depth(text) > kMaxJsonDepth)
    throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

// A node's status text as the object it must be.
Json node_details(const Json& answer) {
  // A string answer is the status text itself; any other answer is written back out first, so both
  // forms pass the depth check before parsing.
  const std::string text = answer.is_string() ? answer.get<std::string>() : utils::dump_json(answer);
  check_depth(text);
  Json details = Json::parse(text);
  if (!details.is_object()) throw std::runtime_error("the status is not a JSON object");
  return details;
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno from the failed open supplies the message.
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("read error");
  return text.str();
}

}  // namespace

Json metering_status_check(const MeteringStatusOptions& options) {
  // The format is compared without regard to case, so "JSON" also selects JSON mode.
  const bool json = utils::to_lower(options.format) == "json";
  const MeteringStatusSources& sources = options.sources;
  const std::string ok_word = utils::success_message("[OK]");
  const std::string nok_word = utils::fail_message("[NOK]");
  telemetry::MeteringDetails details;

  const LoggingAgentFlavour flavour = logging_agent_flavour(sources.etc, sources.var_log);
  std::error_code ec;
  const bool agent_configured = fs::exists(flavour.metering_conf, ec);
  const bool heartbeat_configured = fs::exists(sources.heartbeat_conf, ec);
  if (json) {
    details.set_loggingagentconfig(health(agent_configured));
    details.set_heartbeatconfig(health(heartbeat_configured));
  } else {
    if (!agent_configured)
      report_problem(json, "Not found any logging agent configuration file! Heartbeat shipping will not work.");
    if (!heartbeat_configured)
      report_problem(json, "Not found any heartbeat metering configuration file! Without this heartbeats will not be generated.");
  }

  const MeteringIngestraSettings settings = read_metering_ingestra_settings(flavour.metering_conf, sources.credential_file);
  std::optional<utils::ProxySettings> proxy;
  bool proxy_usable = true;
  // A proxy URL that cannot be used marks the endpoint unreachable later on, without trying a
  // direct connection.
  if (!settings.proxy_url.empty()) {
    try {
      proxy.emplace(std::nullopt, settings.proxy_url, settings.proxy_username, settings.proxy_password);
    } catch (const utils::ProxySettingsError& e) {
      proxy_usable = false;  // the message names no credentials
      report_problem(json, std::string("Cannot use the metering proxy: ") + e.what());
    }
  }

  // The service reports are display words; JSON mode looks for "[OK]" inside them to decide
  // health.
  DoctorService service("pretty", false, sources.services);
  const std::string heartbeat_word = service.get_service_report_by_name(METERING_SERVICE);
  const std::string agent_word = service.get_service_report_by_name(flavour.service);
  if (json) {
    details.set_heartbeatagentrunning(health(heartbeat_word.find("[OK]") != std::string::npos));
    details.set_loggingservicerunning(health(agent_word.find("[OK]") != std::string::npos));
    if (const auto boot = boot_timestamp(sources.stat)) details.set_systemboottimestamp(*boot);
  } else {
    logger.info("Required services:");
    logger.info(utils::format_table({{METERING_SERVICE, heartbeat_word}, {flavour.service, agent_word}},
                                    {"Service name", "Service state"}));
  }

  // This table is shown only when both files exist.
  if (agent_configured && heartbeat_configured && !json) {
    logger.info("Required configs:");
    logger.info(utils::format_table({{sources.heartbeat_conf.string(), heartbeat_configured ? ok_word : nok_word},
                                     {flavour.metering_conf.string(), agent_configured ? ok_word : nok_word}},
                                    {"Config location", "Exists"}));
  }

  if (agent_configured) {
    const Json buffers = buffer_sizes(flavour.log_folder);
    // A missing metering buffer counts as zero bytes. The size is clamped to the int64 maximum for
    // the message field.
    const std::uint64_t metering_buffer = buffers.value(METERING_BUFFER, std::uint64_t{0});
    if (json) {
      details.set_loggingagentbuffersize(static_cast<std::int64_t>(
          std::min<std::uint64_t>(metering_buffer, std::numeric_limits<std::int64_t>::max())));
    } else {
      logger.info("Buffer details:");
      logger.info(utils::format_table({{"Location", (flavour.log_folder / METERING_BUFFER).string()},
                                       {"Size", metering_buffer}},
                                      {}));
    }
  }

  if (heartbeat_configured) {
    const auto fields = heartbeat_event_fields(sources.heartbeat_conf, json);
    if (json) {
      for (const auto& [name, value] : fields) (*details.mutable_eventdetails())[name] = value;
    } else {
      std::vector<utils::TableRow> rows;
      for (const auto& [name, value] : fields) rows.push_back({name, value});
      logger.info("Heartbeat events:");
      logger.info(utils::format_table(rows, {"Event field name", "Event field value"}));
    }
  }

  // Reachability and the test put run only with an agent configuration that names an endpoint.
  // Otherwise both fields keep their defaults and the endpoint block stays empty.
  if (agent_configured && !settings.endpoint.empty()) {
    utils::ConnectionCheck check;
    check.proxy = proxy;
    check.no_proxy_file = sources.no_proxy_file;
    check.ca_file = utils::get_ssl_cert_file(sources.system_paths.ca_bundle_candidates);
    const bool reachable = proxy_usable && utils::connected(settings.endpoint, check);
    details.set_ingestrareachable(health(reachable));
    details.set_ingestratestresponse(telemetry::UNKNOWN);
    std::string reachable_word = nok_word;
    std::string test_word = utils::bold_message("[UNKNOWN]");
    if (reachable) {
      const ingestra::ClientSpec client = ingestra_client(settings, proxy, sources.system_paths);
      std::string response;
      try {
        response = ingestra::test_put_record(client, json);
      } catch (const std::exception& e) {
        // Unusable credentials and the like: the call never left this node.
        report_problem(json, std::string("Test put record failed: ") + e.what());
        // Standing in for a response, "0" makes the test NOK and shows as [0] in the table.
        response = "0";
      }
      reachable_word = ok_word;
      details.set_ingestratestresponse(health(response == "OK"));
      test_word = response == "OK" ? ok_word : utils::fail_message("[" + response + "]");
    }
    // Shown and kept without credentials, whichever way the configuration carries them.
    const std::string proxy_text = settings.proxy_url.empty() ? "NO PROXY" : utils::redact_proxy_url(settings.proxy_url);
    if (json) {
      auto& ingestra_details = *details.mutable_ingestradetails();
      ingestra_details["endpoint"] = settings.endpoint;
      ingestra_details["proxyUrl"] = proxy_text;
      ingestra_details["stream"] = settings.stream_name;
    } else {
      logger.info("Ingestra API info:");
      logger.info(utils::format_table({{"Ingestra endpoint", settings.endpoint},
                                       {"Proxy URL", proxy_text},
                                       {"Reachable", reachable_word},
                                       {"Ingestra stream", settings.stream_name},
                                       {"Test put record response", test_word}},
                                      {}));
      std::vector<utils::TableRow> rows;
      // Each comma piece is split at its first colon into name and value; pieces without a colon
      // are left out of the table.
      for (std::string_view rest = settings.headers; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t colon = pair.find(':');
        if (colon != std::string_view::npos) rows.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
      }
      logger.info("Ingestra metering headers:");
      logger.info(utils::format_table(rows, {}));
    }
  } else if (agent_configured && !json) {
    report_problem(json, "Cannot find ingestra endpoint in ingestra metering configuration. "
                         "Probably this cluster type does not support metering?");
  }

  if (fs::exists(sources.heartbeat_json_file, ec)) {
    std::vector<fs::path> files = heartbeat_files(sources.heartbeat_json_file);
    // Sorted by name here, unlike metering_process_all, which orders by write time.
    std::sort(files.begin(), files.end());
    // The event count of every file and the earliest first event among them: rotated files hold
    // the older heartbeats, so no single file tells either.
    std::uint64_t total = 0;
    std::optional<std::int64_t> earliest;
    std::vector<utils::TableRow> rows;
    for (const fs::path& file : files) {
      const HeartbeatFileInfo info = heartbeat_file_info(file);
      total += info.row_count;
      if (info.first_event_seconds && (!earliest || *info.first_event_seconds < *earliest))
        earliest = info.first_event_seconds;
      rows.push_back({file.string(), info.row_count,
                      info.first_event_seconds ? local_date(*info.first_event_seconds) : std::string("NONE")});
    }
    if (json) {
      // The event count is clamped to the int32 maximum to fit the message field.
      details.set_heartbeateventcount(
          static_cast<std::int32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::int32_t>::max())));
      if (earliest) details.set_firstheartbeateventtimestamp(*earliest);
    } else {
      logger.info("Heartbeat JSON file(s) info:");
      logger.info(utils::format_table(rows, {"Filename", "Row count", "First event date"}));
    }
  } else if (!json) {
    report_problem(json, fmt::format("Cannot parse {} - could mean problems with the metering service. "
                                     "Please check syslog of the service.",
                                     sources.heartbeat_json_file.string()));
  }

  // Table mode has already printed everything; nothing is saved and an empty object is returned.
  if (!json) return Json::object();
  details.set_timestamp(static_cast<std::int64_t>(std::time(nullptr)));
  details.set_velatelemetryversion(utils::get_binary_version());
  Json map = utils::message_to_map(details, true);
  const std::string text = utils::ResponseHolder(map).to_json(options.pretty, true);
  logger.info(text);
  utils::save_doctor_status(text, "metering", sources.log_folder);

  MeteringMetrics metrics;
  // The endpoint and proxy are only set when the ingestra block was filled, which drops the
  // details line from the metrics.
  if (details.ingestradetails().contains("endpoint") && details.ingestradetails().contains("proxyUrl")) {
    metrics.endpoint = details.ingestradetails().at("endpoint");
    metrics.proxy_url = details.ingestradetails().at("proxyUrl");
  }
  metrics.heartbeat_event_count = static_cast<std::uint64_t>(details.heartbeateventcount());
  // The enum names (OK, NOK, UNKNOWN) are what health_metric maps to 0, 1 and 2.
  metrics.health.ingestra_reachable = telemetry::HealthStatus_Name(details.ingestrareachable());
  metrics.health.ingestra_test_response = telemetry::HealthStatus_Name(details.ingestratestresponse());
  metrics.health.logging_agent_config = telemetry::HealthStatus_Name(details.loggingagentconfig());
  metrics.health.logging_service_running = telemetry::HealthStatus_Name(details.loggingservicerunning());
  metrics.health.heartbeat_config = telemetry::HealthStatus_Name(details.heartbeatconfig());
  metrics.health.heartbeat_agent_running = telemetry::HealthStatus_Name(details.heartbeatagentrunning());
  save_openmetrics_format(metrics, options.metrics_folder);
  return map;
}

void metering_status(const MeteringStatusOptions& options) {
  // The whole check runs under a time limit, and the program exits when the limit is reached.
  utils::timeout([&] { metering_status_check(options); },
                 {.context = "Metering status check",
                  .timeout_seconds = options.time_limit_seconds,
                  .exit_on_timeout = true,
                  .format = utils::to_lower(options.format)});
}

// Logs the outcome and returns it whatever the exit status; the caller decides what a failure
// means.
utils::CommandResult run_and_log_salt_command(const std::vector<std::string>& arguments, const utils::SaltSetup& salt) {
  logger.info("Running salt command: " + utils::command_line_text(arguments));
  utils::CommandResult result = utils::run_salt_command(arguments, {}, salt);
  if (result.exit_status == 0) {
    logger.info(utils::success_message("[OK]"));
  } else {
    logger.error(utils::fail_message("[FAILED]"));
    logger.info("StdOut: \n" + result.standard_output);
    logger.info("StdErr: \n" + result.standard_error);
    logger.info("Exit code: \n" + std::to_string(result.exit_status));
  }
  return result;
}

Json metering_health_nodes(const std::string& salt_output) {
  // The depth check runs on the raw text before any value is parsed.
  check_depth(salt_output);
  // Salt writes one object per minion unless told to gather them; either form is read.
  Json answers = Json::object();
  std::istringstream in(salt_output);
  bool any = false;
  // Reads one JSON value after another until only whitespace remains. A repeated minion id keeps
  // its last answer, and the ordered map keeps first-seen order. Bad JSON throws from the stream
  // read.
  while (!(in >> std::ws).eof()) {
    Json value;
    in >> value;
    if (!value.is_object()) throw std::runtime_error("the output is not a JSON object");
    for (auto& [id, answer] : value.items()) answers[id] = std::move(answer);
    any = true;
  }
  if (!any) throw std::runtime_error("the output is empty");

  Json nodes = Json::array();
  for (const auto& [id, answer] : answers.items()) {
    // A minion whose status cannot be read still appears in the report, with empty details and
    // "NOK".
    Json node = {{"host", id}, {"meteringDetails", Json::object()}, {"responseStatus", "OK"}};
    try {
      node["meteringDetails"] = node_details(answer);
    } catch (const std::exception& e) {
      logger.error(std::string("Error occurred during read json string: ") + e.what());
      node["responseStatus"] = "NOK";
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The directory must already exist. The Salt output file is removed first, then Salt writes it
// again. Any read or parse error ends the program with an error. The report is written with
// two-space indent and sorted keys through a replacement file, so a reader sees either the old
// report or the new one whole.
void metering_salt_healthcheck(const MeteringSaltHealthcheckOptions& options) {
  const fs::path directory = options.directory;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) throw std::runtime_error("Directory '" + directory.string() + "' does not exist");
  const fs::path result_file = directory / SALT_METERING_RESULT_FILE;
  const fs::path report_file = directory / METERING_HEALTH_REPORT_FILE;
  // A run whose Salt writes nothing must not report the answers of the run before.
  fs::remove(result_file, ec);
  run_and_log_salt_command({"cmd.run", "vela-doctor metering status --format json", "--out=json",
                            "--out-file=" + result_file.string()},
                           options.salt);
  Json nodes;
  try {
    nodes = metering_health_nodes(read_whole_file(result_file));
  } catch (const std::exception& e) {
    utils::exit_with_error(logger, fmt::format("Error occurred during load json file '{}': {}", result_file.string(), e.what()));
  }
  const Json report = {{"nodes", std::move(nodes)}, {"timestamp", static_cast<std::int64_t>(std::time(nullptr))}};
  utils::JsonLayout layout;
  layout.indent = 2;
  layout.sort_keys = true;
  utils::ReplacementFile file = utils::ReplacementFile::create(report_file);
  file.write(utils::dump_json(report, layout));
  file.commit();
}

void metering_reprocess(const MeteringReprocessOptions& options) {
  // Stop, cleanup and reinstall run in this order, and each step runs even when the one before
  // failed, since the results are not checked.
  run_and_log_salt_command({"state.apply", "fluent.agent-stop"}, options.salt);
  run_and_log_salt_command({"cmd.run", METERING_REPROCESS_CLEANUP}, options.salt);
  run_and_log_salt_command({"state.apply", "fluent.init"}, options.salt);
}

}  // namespace vela::doctor
