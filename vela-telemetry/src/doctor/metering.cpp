#include "doctor/metering.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/not_available.hpp"
#include "utils/replacement_file.hpp"
#include "utils/utf8.hpp"

namespace vela::doctor {
namespace {

namespace fs = std::filesystem;

const utils::Logger logger("doctor.metering");

constexpr std::size_t kCountChunkBytes = 1048576;
// The first line is read for its timestamp only; a longer one cannot be a heartbeat event.
constexpr std::size_t kFirstLineLimit = 1048576;

std::string unquoted(std::string text) {
  std::erase(text, '"');
  return text;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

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
  if (!std::isfinite(millis) || std::fabs(millis / 1000) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(millis / 1000));
}

std::string health_metric(const char* name, const std::string& word) {
  const std::string status = word == "OK" || word == "NOK" ? word : "UNKNOWN";
  const char* value = word == "OK" ? "0" : word == "NOK" ? "1" : "2";
  return std::string(METERING_METRIC_PREFIX) + name + "{doctor_status=\"" + status + "\"} " + value;
}

// Label values may hold anything a configuration holds; these three would break the line.
std::string label_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

LoggingAgentFlavour logging_agent_flavour(const fs::path& etc, const fs::path& var_log) {
  std::error_code ec;
  if (!fs::exists(etc / "vela-logging-agent", ec) && fs::exists(etc / "td-agent", ec)) {
    return {"td-agent", etc / "td-agent" / "ingestra_metering.conf", var_log / "td-agent"};
  }
  return {"vela-logging-agent", etc / "vela-logging-agent" / "ingestra_metering.conf",
          var_log / "vela-logging-agent"};
}

MeteringIngestraSettings read_metering_ingestra_settings(const fs::path& metering_conf,
                                                         const std::optional<fs::path>& credential_file) {
  MeteringIngestraSettings settings;
  std::ifstream in(metering_conf);
  for (std::string line; in && std::getline(in, line);) {
    const auto w = words(line);
    if (w.size() < 2) continue;
    const std::string& key = w[0];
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
  if (credential_file) {
    settings.credential_file = *credential_file;
    settings.profile = ingestra::DEFAULT_PROFILE;
    settings.access_key_field = ingestra::DEFAULT_ACCESS_KEY_FIELD;
    settings.private_key_field = ingestra::DEFAULT_PRIVATE_KEY_FIELD;
  }
  return settings;
}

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

HeartbeatFileInfo heartbeat_file_info(const fs::path& file) {
  HeartbeatFileInfo info{file, 0, std::nullopt};
  std::ifstream in(file, std::ios::binary);
  if (!in) return info;
  std::vector<char> chunk(kCountChunkBytes);
  std::string first_line;
  bool first_done = false;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const auto size = static_cast<std::size_t>(in.gcount());
    const char* begin = chunk.data();
    if (!first_done) {
      const char* end = std::find(begin, begin + size, '\n');
      first_line.append(begin, std::min<std::size_t>(static_cast<std::size_t>(end - begin), kFirstLineLimit));
      first_done = end != begin + size || first_line.size() >= kFirstLineLimit;
    }
    info.row_count += static_cast<std::uint64_t>(std::count(begin, begin + size, '\n'));
  }
  if (info.row_count > 0) {
    info.first_event_seconds = timestamp_seconds(nlohmann::json::parse(first_line, nullptr, false));
  }
  return info;
}

std::string metering_openmetrics_text(const MeteringMetrics& metrics) {
  std::vector<std::string> lines;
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

std::size_t heartbeat_line_weight(std::string_view line) {
  // Bytes that are not UTF-8 have no width to go by: the widest rule, one character per byte.
  if (!utils::is_valid_utf8(line)) return 76 + 4 * line.size();
  std::size_t characters = 0;
  char32_t widest = 0;
  for (std::size_t i = 0; i < line.size(); ++characters) {
    widest = std::max(widest, utils::next_code_point(line, i));
  }
  if (widest < 0x80) return 49 + characters;
  if (widest < 0x100) return 73 + characters;
  if (widest < 0x10000) return 74 + 2 * characters;
  return 76 + 4 * characters;
}

void metering_status(const MeteringStatusOptions&) { utils::not_available("doctor metering status"); }

void metering_salt_healthcheck(const MeteringSaltHealthcheckOptions&) {
  utils::not_available("doctor metering salt-healthcheck");
}

void metering_process_all(const MeteringProcessAllOptions& options) {
  const fs::path conf = options.logging_agent_conf.value_or(logging_agent_flavour().metering_conf);
  const MeteringIngestraSettings settings = read_metering_ingestra_settings(conf, options.credential_file);
  if (settings.endpoint.empty()) utils::exit_with_error(logger, "Cannot find metering ingestra configuration. Exiting ...");

  std::optional<utils::ProxySettings> proxy;
  if (!settings.proxy_url.empty()) {
    proxy.emplace(std::nullopt, settings.proxy_url, settings.proxy_username, settings.proxy_password);
  }
  std::vector<std::string> headers;
  for (std::string_view rest = settings.headers; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    headers.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }

  ingestra::ClientSpec client;
  if (settings.credential_file) client.credential_files = {*settings.credential_file};
  client.url = settings.endpoint;
  client.profile = settings.profile;
  client.access_key_field = settings.access_key_field;
  client.private_key_field = settings.private_key_field;
  client.proxy = proxy;
  client.paths = options.system_paths;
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
    files.emplace_back(fs::last_write_time(file, ec), file);
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::uint64_t sent = 0;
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
      if (!in.eof()) line += '\n';
      if (!warned && !utils::is_valid_utf8(line)) {
        logger.warning("Heartbeat file " + file.string() + " holds bytes that are not UTF-8; they are sent as they are.");
        warned = true;
      }
      const std::size_t line_weight = heartbeat_line_weight(line);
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

void metering_reprocess(const MeteringReprocessOptions&) { utils::not_available("doctor metering reprocess"); }

}  // namespace vela::doctor
