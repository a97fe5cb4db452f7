/*
 * Runs the node's network checks and lists the addresses a firewall must let through.
 * network_status reads the tethra, logging-agent, request-signer and resolver settings and works
 * out one effective proxy. It then runs HTTP and socket probes that all draw on a single
 * ProbeDeadline, so later probes get less time as earlier ones spend it. Results are kept twice:
 * as labelled Rows for the table output, and in a telemetry::NetworkDetails message that becomes
 * the JSON result. network_status_main runs it under utils::timeout with a private certificate
 * folder, and get_addresses derives the same endpoint hosts without probing them.
 */
#include "doctor/network.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "doctor/neighbours.hpp"
#include "nodestatus/schema.hpp"
#include "utils/aws_ec2_metadata.hpp"
#include "utils/host_name.hpp"
#include "utils/logging.hpp"
#include "utils/message_map.hpp"
#include "utils/response_holder.hpp"
#include "utils/text.hpp"
#include "utils/text_format.hpp"
#include "utils/timeout.hpp"
#include "utils/version.hpp"

namespace vela::doctor {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace telemetry = ::vela::telemetry;

// Built once on first call and shared by every function in this file; the probes file keeps its
// own logger under the same name.
const utils::Logger& log() {
  static const utils::Logger logger("doctor.network");
  return logger;
}

// Per-probe cap for the plain TCP checks here: the site on port 80 when there is no proxy, and the
// cloud endpoints on 443. The shared deadline can shorten it further.
constexpr auto SOCKET_CHECK_BUDGET = 3s;

telemetry::HealthStatus health(bool ok) { return ok ? telemetry::OK : telemetry::NOK; }

// Quotes each item and joins them with commas, so {"a","b"} gives "['a', 'b']" and an empty vector
// gives "[]".
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

std::string value_or_empty(const std::optional<std::string>& value) { return value.value_or(""); }

std::vector<std::string> name_servers(const std::filesystem::path& resolv_conf) {
  std::vector<std::string> servers;
  std::ifstream in(resolv_conf);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, address;
    if (words >> keyword >> address && keyword == "nameserver") servers.push_back(address);
  }
  return servers;
}

std::string host_of(const std::string& address) {
  const auto scheme_end = address.find("://");
  return scheme_end == std::string::npos ? address : address.substr(scheme_end + 3);
}

// The first table entry whose api_host_prefix occurs anywhere in the host-and-path text wins. An
// empty address or no match gives nullopt, and then no S3 probe runs unless an S3 URL was given
// explicitly.
std::optional<std::string> ingestra_s3_url_for(const std::string& ingestra_address) {
  const std::string bare = host_of(ingestra_address);
  for (const auto& entry : utils::INGESTRA_S3_URLS) {
    if (bare.find(entry.api_host_prefix) != std::string::npos) return std::string(entry.bucket_url);
  }
  return std::nullopt;
}

// Returns an owned copy. An absent key gives nullopt, while a present but empty value stays an
// empty string.
std::optional<std::string> config_value(const utils::AgentConfigMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// "s3." / "sts." + this: the instance's region under its domain, else the default domain.
std::string aws_suffix(const utils::LoggingAgentConfigHolder& agent) {
  // The region comes from the agent's s3_region, falling back to instance metadata. For example,
  // region eu-west-1 with no metadata domain gives "eu-west-1." plus the default domain. With no
  // region at all the suffix is the default domain alone, so the hosts become s3. and sts. in
  // front of it.
  auto region = config_value(agent.get_output_configs(), "s3_region");
  if (!region || region->empty()) region = utils::get_aws_instance_region();
  if (!region || region->empty()) return utils::AWS_DEFAULT_DOMAIN;
  auto domain = utils::get_aws_instance_domain();
  return *region + "." + (domain && !domain->empty() ? *domain : std::string(utils::AWS_DEFAULT_DOMAIN));
}

// The ingestion address the logging agent ships to, when it has one.
std::string effective_ingestra_address(const utils::LoggingAgentConfigHolder& agent, const std::string& given) {
  // An ingestion config with a non-empty endpoint overrides the given address; otherwise the given
  // URL, possibly the default one, is used.
  if (agent.is_any_ingestra_config()) {
    if (auto endpoint = agent.get_ingestra_endpoint(); endpoint && !endpoint->empty()) return *endpoint;
  }
  return given;
}

// The proxy the HTTP checks go through: the tethra proxy, replaced by the logging agent's own.
struct EffectiveProxy {
  // url is what HTTP probes use; host, port, user and password come from the same source as url.
  std::string host, port, user, password, url;
};

EffectiveProxy effective_proxy(const TethraEndpoint& tethra, const utils::LoggingAgentConfigHolder& agent,
                               const std::string& format, bool& agent_has_proxy) {
  EffectiveProxy p{tethra.proxy.host, tethra.proxy.port, tethra.proxy.user, tethra.proxy.password, tethra.proxy_url};
  if (p.url.empty() && !p.host.empty()) {
    if (p.port == "443") {
      p.url = "https://" + p.host + ":" + p.port;
    } else if (!p.port.empty()) {
      p.url = "http://" + p.host + ":" + p.port;
    } else {
      p.url = "http://" + p.host + ":80";
    }
  }
  agent_has_proxy = false;
  if (auto agent_proxy = agent.get_proxy_configs()) {
    agent_has_proxy = true;
    std::tie(p.host, p.port) = agent_proxy->get_host_and_port();
    logProxySettings(p.host, p.port, "Logging Agent", format);
    p.url = value_or_empty(agent_proxy->get_url());
    p.user = value_or_empty(agent_proxy->get_user());
    p.password = value_or_empty(agent_proxy->get_password());
  }
  return p;
}

// Rows of the table, in order; also shown when a probe got no time.
class Rows {
 public:
  // Backed by an insertion-ordered object, so adding the same label twice replaces its value in
  // place rather than adding a second row.
  void add(const std::string& label, Json value) { rows_[label] = std::move(value); }
  const Json& json() const { return rows_; }

 private:
  Json rows_ = Json::object();
};

// One cloud check: the two table labels, the host probed on 443, and the NetworkDetails setter
// that records its health.
struct CloudCheck {
  std::string endpoint_label, accessible_label, host;
  void (telemetry::NetworkDetails::*set)(telemetry::HealthStatus);
};

// Expects an upper-case provider name; any other name yields no checks. For Azure, the storage
// endpoint is added only when the agent config names an account.
std::vector<CloudCheck> cloud_checks(const std::string& provider, const utils::LoggingAgentConfigHolder& agent) {
  std::vector<CloudCheck> checks;
  if (provider == "AWS") {
    const std::string suffix = aws_suffix(agent);
    checks.push_back({"S3 endpoint", "S3 is accessible", "s3." + suffix, &telemetry::NetworkDetails::set_s3accessible});
    checks.push_back(
        {"STS endpoint", "STS is accessible", "sts." + suffix, &telemetry::NetworkDetails::set_stsaccessible});
  } else if (provider == "AZURE") {
    checks.push_back({"Azure mgmt endpoint", "Azure mgmt is accessible", utils::AZURE_MANAGEMENT_HOST,
                      &telemetry::NetworkDetails::set_azuremanagementaccessible});
    if (auto account = config_value(agent.get_output_configs(), "azure_storage_account"))
      checks.push_back({"ADLSv2 endpoint", "ADLSv2 is accessible", *account + "." + utils::AZURE_DFS_DOMAIN,
                        &telemetry::NetworkDetails::set_adlsv2accessible});
  } else if (provider == "GCP") {
    checks.push_back(
        {"GCS endpoint", "GCS is accessible", utils::GCS_HOST, &telemetry::NetworkDetails::set_gcsaccessible});
  }
  return checks;
}

}  // namespace

// All probes run before the rows are filled, and each spends the same deadline in a fixed order.
// Endpoints probed first therefore get the most time.
Json network_status(const NetworkStatusOptions& options) {
  const std::string& format = options.format;
  const bool json_mode = !is_not_json_format(format);
  // Probe time is the run limit minus the print reserve, so 60 s leaves 54 s. A limit under 6 s is
  // clamped to zero instead of going negative.
  const auto available = std::chrono::duration<double>(options.time_limit_seconds - PRINT_RESERVE_SECONDS);
  ProbeDeadline deadline(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(available, {})));

  // 1-2
  if (options.skip_scan_neighbours) {
    const char* message = "deprecated skip_scan_neighbours flag is used but it's going to be ignored since it's deprecated";
    // The flag has no effect beyond this notice. In JSON mode it goes to debug, as every notice in
    // this function does.
    json_mode ? log().debug(message) : log().warning(message);
  }
  telemetry::NetworkDetails result;
  const std::string host = utils::host_name();
  result.set_host(host);
  result.set_velatelemetryversion(utils::get_binary_version());
  log_by_format(format, "[START network checks for node " + utils::header_message(host) + "]\n");

  // 3: tethra settings
  utils::TethraConfigHolder tethra_holder = options.sources.tethra.load();
  TethraEndpoint tethra;
  // Tethra is read only when it is enabled and not skipped. Otherwise tethra stays
  // default-constructed with empty host and port, which later shows as disabled and contributes no
  // proxy.
  if (tethra_holder.is_tethra_enabled() && !options.skip_tethra) {
    tethra = tethra_endpoint(tethra_holder, format);
    logProxySettings(tethra.proxy.host, tethra.proxy.port, "TETHRA", format);
  }

  // 4: effective proxy
  const utils::LoggingAgentConfigHolder agent(options.sources.logging_agent_dirs);
  bool agent_has_proxy = false;
  const EffectiveProxy proxy = effective_proxy(tethra, agent, format, agent_has_proxy);
  // True when tethra supplied any proxy, whether as a URL or as a host.
  const bool tethra_proxy_url = !tethra.proxy_url.empty() || !tethra.proxy.host.empty();
  // When the proxy in effect is tethra's and the agent ships through an ingestion config, the
  // ingestion probes are told to skip the proxy.
  const bool skip_ingestra_proxy = tethra_proxy_url && agent.is_any_ingestra_config() && !agent_has_proxy;
  // Builds the options for one HTTP probe through the effective proxy; passing true keeps the URL
  // but tells http_test not to use it.
  auto through_proxy = [&](bool skip = false) {
    return HttpTestOptions{.proxy_url = proxy.url,
                           .proxy_user = proxy.user,
                           .proxy_password = proxy.password,
                           .format = format,
                           .skip_proxy = skip};
  };

  // 5: site check
  const bool site_ok = !proxy.url.empty()
                           ? http_test(std::string("https://") + utils::PUBLIC_SITE_HOST, through_proxy(), deadline)
                           : socket_test(utils::PUBLIC_SITE_HOST, "80", SOCKET_CHECK_BUDGET, deadline);

  // 6-9: ingestion endpoints
  const std::string ingestra_address = effective_ingestra_address(agent, options.ingestra_url);
  // Read from the request signer file. It is nullopt when the file or its endpoint is missing, and
  // then no compute monitoring row or field is produced.
  const auto metrics_endpoint = get_metrics_endpoint(options.sources.request_signer_config);
  bool ingestra_ok = false;
  // An empty ingestion address skips the probe and leaves ingestra_ok false; it also suppresses
  // the ingestion rows further down.
  if (!ingestra_address.empty()) ingestra_ok = http_test(ingestra_address, through_proxy(skip_ingestra_proxy), deadline);
  std::optional<std::string> ingestra_s3 = options.ingestra_s3_url;
  // An explicit S3 URL wins. An empty one counts as absent, and the URL is then derived from the
  // ingestion address.
  if (!ingestra_s3 || ingestra_s3->empty()) ingestra_s3 = ingestra_s3_url_for(ingestra_address);
  bool ingestra_s3_ok = false;
  if (ingestra_s3) ingestra_s3_ok = http_test(*ingestra_s3, through_proxy(skip_ingestra_proxy), deadline);

  // 10-11
  const auto resolvers = name_servers(options.sources.resolv_conf);
  Rows rows;
  // Rows are added in display order, so the resolver and site rows come first even though the
  // ingestion probes already ran.
  rows.add("DNS resolvers", list_text(resolvers));
  rows.add(std::string(utils::PUBLIC_SITE_HOST) + " is accessible", getResult(site_ok, format));

  // 12
  if (metrics_endpoint) {
    const bool ok = http_test(*metrics_endpoint, through_proxy(), deadline);
    rows.add("Compute monitoring API URL", *metrics_endpoint);
    rows.add("Compute monitoring API is accessible", getResult(ok, format));
    result.set_computemonitoringaccessible(health(ok));
  }

  // 13-14
  const bool archive_ok = http_test(utils::PACKAGE_ARCHIVE_URL, through_proxy(), deadline);
  const bool cache_ok = http_test(utils::SERVICE_DELIVERY_CACHE_URL, through_proxy(), deadline);
  rows.add(host_of(utils::PACKAGE_ARCHIVE_URL) + " is accessible", getResult(archive_ok, format));
  rows.add("Service Delivery S3 Cache is accessible", getResult(cache_ok, format));
  // Every resolver goes into the message in file order, duplicates included.
  for (const auto& server : resolvers) result.add_dnsresolvers(server);
  result.set_quorvancomaccessible(health(site_ok));
  result.set_archivequorvancomaccessible(health(archive_ok));
  result.set_servicedeliverycaches3accessible(health(cache_ok));

  // 15
  if (!ingestra_address.empty()) {
    // The S3 rows and field sit inside this block, so an S3 result is reported only together with
    // an ingestion address.
    rows.add("Ingestra API address", ingestra_address);
    rows.add("Ingestra API is accessible", getResult(ingestra_ok, format));
    result.set_ingestraaccessible(health(ingestra_ok));
    if (ingestra_s3) {
      rows.add("Ingestra S3 endpoint", *ingestra_s3);
      rows.add("Ingestra S3 URL is accessible", getResult(ingestra_s3_ok, format));
      result.set_ingestras3accessible(health(ingestra_s3_ok));
    }
  }

  // 16: cloud endpoints, directly on 443
  if (options.cloud_provider) {
    // The provider is upper-cased first, so "aws" and "Aws" both select the AWS checks. Cloud
    // hosts are probed directly through the proxy-less socket_test overload.
    for (const auto& check : cloud_checks(utils::to_upper(*options.cloud_provider), agent)) {
      const bool ok = socket_test(check.host, "443", SOCKET_CHECK_BUDGET, deadline);
      rows.add(check.endpoint_label, check.host);
      rows.add(check.accessible_label, getResult(ok, format));
      (result.*check.set)(health(ok));
    }
  }

  // 17: tethra
  if (!tethra.host.empty() && !tethra.port.empty()) {
    // tethra_reachable uses a socket tunnel for v1 settings and an HTTPS call to the relay for v2.
    const bool ok = tethra_reachable(tethra_holder, tethra, format, deadline);
    rows.add("TETHRA address", tethra.host + ":" + tethra.port);
    // The DNS answers come from a separate IPv4 lookup and appear only in the table, not in the
    // message.
    rows.add("DNS Answers for TETHRA", get_tethra_answers(tethra.host, format));
    rows.add("TETHRA is accessible", getResult(ok, format));
    result.set_tethraenabled(true);
    result.set_tethraaccessible(health(ok));
  } else {
    rows.add("TETHRA", "disabled");
  }

  // 18-20
  if (!json_mode) log().info(utils::ResponseHolder(rows.json()).to_table());
  // Any non-empty value enables the scan; the value itself is not otherwise read.
  if (options.scan_neighbours && !options.scan_neighbours->empty()) {
    result.set_neighbourscan(true);
    NeighbourScan scan;
    // A failed scan, such as one with no privilege or no default interface, leaves scan
    // default-constructed: not reached and no addresses. JSON therefore reports NOK and zero
    // neighbours.
    try {
      scan = check_neighbours(format, deadline);
    } catch (const std::exception& e) {
      const std::string message = std::string("Neighbour scan failed: ") + e.what();
      json_mode ? log().debug(message) : log().error(utils::fail_message(message));
    }
    if (json_mode) {
      result.set_anyneighboursaccessible(health(scan.reached));
      // Either the full address list or just its count goes into the message, never both.
      if (options.include_neighbours) {
        for (const auto& address : scan.addresses) result.add_neighbours(address);
      } else {
        result.set_numberofneighbours(static_cast<std::int32_t>(scan.addresses.size()));
      }
    } else if (scan.reached) {
      log().info(utils::success_message("Saltboot API could be reached on at least one of the neighbours."));
    } else {
      log().error(utils::fail_message("Error: Saltboot API could NOT be reached on any of the neighbours:") +
                  list_text(scan.addresses));
    }
  }

  // Lists probes that got no budget together with probes that failed after the deadline had
  // passed.
  if (!deadline.missed_probes().empty()) {
    const std::string message =
        "Time limit reached, these checks got no answer in time: " + list_text(deadline.missed_probes());
    json_mode ? log().debug(message) : log().warning(message);
  }
  // Table mode ends here, with no timestamp, no JSON and no status file.
  if (!json_mode) return Json::object();

  // 21
  result.set_timestamp(static_cast<std::int64_t>(std::time(nullptr)));
  Json map = utils::message_to_map(result);
  // A silenced JSON run still builds and returns the map, but it neither logs nor saves it.
  if (!options.silenced) {
    const std::string text = utils::ResponseHolder(map).to_json(options.pretty, true);
    log().info(text);
    // The saved text is exactly the text that was logged.
    utils::save_doctor_status(text, "network", options.sources.log_folder);
  }
  return map;
}

// mkdtemp replaces XXXXXX in place and creates the directory with mode 0700. When it fails,
// nothing is created and the run stops before any probe.
void network_status_main(const NetworkStatusOptions& options) {
  // Certificate files of the relay check go in a private folder of this (parent) process, which
  // removes it after the child: a child stopped at the time limit cannot leave a key behind.
  std::string pattern = (std::filesystem::path(options.sources.tethra.system.cert_dir) / "vela-network-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a private folder for certificates in " +
                                                           options.sources.tethra.system.cert_dir.string());
  const std::filesystem::path cert_dir = pattern;
  // Only the child's copy of the options points at the private folder; the caller's options are
  // left untouched.
  NetworkStatusOptions child_options = options;
  child_options.sources.tethra.system.cert_dir = cert_dir;
  // The destructor removes the folder and its contents when this function returns or throws.
  // Removal errors are swallowed through the error_code overload.
  struct RemoveAfter {
    std::filesystem::path dir;
    ~RemoveAfter() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_after{cert_dir};
  // utils::timeout gets the full limit, while network_status itself keeps PRINT_RESERVE_SECONDS of
  // it back for output.
  utils::timeout([&] { network_status(child_options); }, {.context = "Network status check",
                                                         .timeout_seconds = options.time_limit_seconds,
                                                         .exit_on_timeout = true});
}

// Derives the addresses from configuration only; nothing is resolved or probed. JSON output has
// two keys, cloud then quorvan.
void get_addresses(const NetworkAddressesOptions& options) {
  const utils::LoggingAgentConfigHolder agent(options.sources.logging_agent_dirs);
  std::vector<std::string> quorvan = {utils::PACKAGE_ARCHIVE_URL, utils::SERVICE_DELIVERY_CACHE_URL};
  std::vector<std::string> cloud;
  std::optional<std::string> provider = options.cloud_provider;
  const auto& outputs = agent.get_output_configs();
  // Agent output settings override the given provider. They are checked in this order and the last
  // match wins, so an agent with both s3_bucket and blind_write counts as GCP.
  if (outputs.count("s3_bucket")) provider = "AWS";
  if (outputs.count("azure_storage_account")) provider = "AZURE";
  if (outputs.count("blind_write")) provider = "GCP";
  // Uses the same choice as the probes: an agent ingestion endpoint overrides the option.
  quorvan.push_back(effective_ingestra_address(agent, options.ingestra_url));
  if (provider) {
    const std::string name = utils::to_upper(*provider);
    if (name == "AWS") {
      const std::string suffix = aws_suffix(agent);
      cloud.push_back("https://s3." + suffix);
      cloud.push_back("https://sts." + suffix);
    } else if (name == "AZURE") {
      // Azure lists the storage endpoint only when the agent names an account; the management host
      // is always listed.
      if (auto account = config_value(outputs, "azure_storage_account"))
        cloud.push_back("https://" + *account + "." + utils::AZURE_DFS_DOMAIN);
      cloud.push_back(std::string("https://") + utils::AZURE_MANAGEMENT_HOST);
    } else if (name == "GCP") {
      cloud.push_back(std::string("https://") + utils::GCS_HOST);
    }
  }
  if (options.ingestra_s3_url) quorvan.push_back(*options.ingestra_s3_url);
  const auto tethra = options.sources.tethra.load();
  // Only a v2 tethra setup contributes an address, its relay URL, and only when one is set.
  if (tethra.is_v2()) {
    if (auto relay = tethra.get_tethra_v2_url()) quorvan.push_back(*relay);
  }
  // Table mode prints two bulleted lists, cloud first.
  if (is_not_json_format(options.format)) {
    std::string text = "Cloud Addresses:";
    for (const auto& address : cloud) text += "\n- " + address;
    text += "\nQuorvan Addresses:";
    for (const auto& address : quorvan) text += "\n- " + address;
    log().info(text);
    return;
  }
  Json map = Json::object();
  map["cloud"] = cloud;
  map["quorvan"] = quorvan;
  log().info(utils::ResponseHolder(map).to_json(options.pretty, true));
}

}  // namespace vela::doctor
