/*
 * Turns the configuration document, read from YAML as JSON, into a MetricsCollectorConfig. A
 * Section wraps one mapping by reference together with its dotted path, and every typed read goes
 * through it, so each error names the full key, such as services[2].metrics. parse_config first
 * notes which of the manager, FreeIPA and system collector blocks are present. It then demands the
 * config and globalFields mappings, periods and services only for the collector that will run. The
 * whole document is kept so masked_text can print it later.
 */
#include "metricscollector/config.hpp"

#include <cmath>

#include <fmt/format.h>

#include "utils/json_writer.hpp"
#include "utils/yaml_json.hpp"

namespace vela::metricscollector {
namespace {

namespace pb = nodestatus::telemetry;

constexpr const char* kPasswordMask = "********";

// One level of the document, with the dotted path of where it sits for the error texts.
class Section {
 public:
  // Holds value_ by reference, so a Section must not outlive the Json it was built from.
  Section(const Json& value, std::string path) : value_(value), path_(std::move(path)) {}

  // Returns false for any value that is not a mapping, so reading a key under a list or a text
  // reports that key as missing.
  bool has(const std::string& key) const { return value_.is_object() && value_.contains(key); }

  const Json& required(const std::string& key) const {
    if (!has(key)) throw ConfigError("missing configuration key " + name(key));
    return value_.at(key);
  }

  Section section(const std::string& key) const {
    const Json& v = required(key);
    if (!v.is_object()) throw ConfigError("configuration key " + name(key) + " must be a mapping");
    return Section(v, name(key));
  }

  std::optional<Section> optional_section(const std::string& key) const {
    // A null value counts as absent, the same as a missing key.
    if (!has(key) || value_.at(key).is_null()) return std::nullopt;
    return section(key);
  }

  std::string text(const std::string& key) const {
    const Json& v = required(key);
    if (!v.is_string()) throw ConfigError("configuration key " + name(key) + " must be a text");
    return v.get<std::string>();
  }

  std::optional<std::string> optional_text(const std::string& key) const {
    if (!has(key) || value_.at(key).is_null()) return std::nullopt;
    return text(key);
  }

  // A text, or a whole number written in decimal.
  std::string text_or_number(const std::string& key) const {
    const Json& v = required(key);
    if (v.is_string()) return v.get<std::string>();
    // Lets port be written as 8443 or "8443"; both give the text 8443. A fractional or boolean
    // value falls through to the error.
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    throw ConfigError("configuration key " + name(key) + " must be a text or a whole number");
  }

  long long whole_number(const std::string& key, long long minimum) const {
    const Json& v = required(key);
    if (!v.is_number_integer() || v.get<long long>() < minimum)
      throw ConfigError("configuration key " + name(key) + " must be a whole number of at least " +
                        std::to_string(minimum));
    return v.get<long long>();
  }

  Seconds period(const std::string& key) const {
    const Json& v = required(key);
    // The negated comparison also rejects NaN, and isfinite rejects infinity. So 0.5 passes, while
    // 0, -1 and an infinite value fail.
    if (!v.is_number() || v.is_boolean() || !(v.get<double>() > 0) || !std::isfinite(v.get<double>()))
      throw ConfigError("configuration key " + name(key) + " must be a number of seconds above 0");
    return Seconds(v.get<double>());
  }

  const Json& value() const { return value_; }
  std::string name(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

 private:
  const Json& value_;
  std::string path_;
};

LoggerConfig logger_config(const Section& s) {
  LoggerConfig c;
  c.name = s.text("name");
  c.path = s.text("path");
  c.max_bytes = static_cast<std::uintmax_t>(s.whole_number("max_bytes", 0));
  // Capped at 1000000 before the cast to int, so a value above INT_MAX cannot wrap: 5000000000
  // gives 1000000.
  c.backup_count = static_cast<int>(std::min<long long>(s.whole_number("backup_count", 0), 1000000));
  return c;
}

std::optional<LoggerConfig> optional_logger(const Section& s, const std::string& key) {
  if (auto section = s.optional_section(key)) return logger_config(*section);
  return std::nullopt;
}

std::optional<std::filesystem::path> optional_path(const Section& s, const std::string& key) {
  if (auto t = s.optional_text(key)) return std::filesystem::path(*t);
  return std::nullopt;
}

pb::ClusterDetails cluster_details(const Section& g) {
  pb::ClusterDetails details;
  if (auto v = g.optional_text("clusterCrn")) details.set_crn(*v);
  if (auto v = g.optional_text("clusterName")) details.set_name(*v);
  if (auto v = g.optional_text("clusterVersion")) details.set_version(*v);
  try {
    if (auto v = g.optional_text("clusterType")) {
      std::string upper = *v;
      // clusterType is matched upper-cased, so any case is accepted (abc becomes ABC). The
      // unsigned char cast keeps toupper defined for bytes above 127. platform, by contrast, is
      // looked up exactly as written.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      details.set_type(nodestatus::enum_value<pb::ClusterDetails::ClusterType>(upper));
    }
    if (auto v = g.optional_text("platform"))
      details.set_platform(nodestatus::enum_value<pb::ClusterDetails::CloudPlatform>(*v));
  } catch (const nodestatus::SchemaError& e) {
    // An unknown enumeration name is converted so it reaches the caller as a ConfigError, like the
    // other checks.
    throw ConfigError("configuration key globalFields: " + std::string(e.what()));
  }
  return details;
}

std::vector<ServiceMetricsConfig> services(const Section& root) {
  const Json& list = root.required("services");
  if (!list.is_array()) throw ConfigError("configuration key services must be a list");
  std::vector<ServiceMetricsConfig> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) throw ConfigError(fmt::format("configuration key services[{}] must be a mapping", i));
    // The entry's path carries the index, so a bad metrics list under the third entry is reported
    // as services[2].metrics. An empty services list passes and yields no services.
    Section entry(list[i], fmt::format("services[{}]", i));
    ServiceMetricsConfig service;
    service.name = entry.text("name");
    const Json& metrics = entry.required("metrics");
    if (!metrics.is_array()) throw ConfigError("configuration key " + entry.name("metrics") + " must be a list");
    for (const auto& m : metrics) {
      if (!m.is_string()) throw ConfigError("configuration key " + entry.name("metrics") + " must list texts");
      service.metrics.push_back(m.get<std::string>());
    }
    out.push_back(std::move(service));
  }
  return out;
}

}  // namespace

MetricsCollectorConfig parse_config(const Json& document) {
  if (!document.is_object()) throw ConfigError("the metrics collector configuration must be a mapping");
  Section root(document, "");
  MetricsCollectorConfig c;
  c.document = document;

  if (root.has("quorvanManager")) {
    Section qm = root.section("quorvanManager");
    QuorvanManagerConfig q;
    q.user = qm.text("user");
    q.password = qm.text("password");
    q.cluster_type = qm.text("clusterType");
    q.protocol = qm.text("protocol");
    q.port = qm.text_or_number("port");
    q.api_version = qm.text("apiVersion");
    q.ca_file = optional_path(qm, "caFile");
    c.quorvan_manager = std::move(q);
  }
  // FreeIPA is marked by the key's presence alone; its value is never read.
  c.free_ipa = root.has("freeIpa");
  if (auto sm = root.optional_section("systemMetricsCollector")) {
    SystemMetricsCollectorConfig s;
    s.json_metrics_logger = optional_logger(*sm, "jsonMetricsLogger");
    if (auto files = sm->optional_section("statusReportFiles"))
      s.metrics_file_location = optional_path(*files, "metricsFileLocation");
    c.system_metrics_collector = std::move(s);
  } else if (root.has("systemMetricsCollector")) {
    c.system_metrics_collector = SystemMetricsCollectorConfig{};
  }

  // FreeIPA starts nothing, so nothing else is needed then.
  const bool runs_manager = c.quorvan_manager.has_value();
  // The manager runs whenever its block is present; otherwise FreeIPA takes precedence over the
  // system collector. Example: freeIpa and systemMetricsCollector both present without
  // quorvanManager return here, with neither config nor globalFields read.
  const bool runs_system = !runs_manager && !c.free_ipa && c.system_metrics_collector.has_value();
  if (!runs_manager && !runs_system) return c;

  Section config = root.section("config");
  Section global = root.section("globalFields");
  c.global_fields = global.value();
  // The system period is required whenever the system block is present, even alongside the
  // manager.
  if (c.system_metrics_collector) c.system_metrics_collector->period = config.period("systemMetricsCollectPeriod");
  // System-only configurations stop here, so cluster_details keeps its default and the manager
  // periods stay 0.
  if (!runs_manager) return c;

  c.cluster_details = cluster_details(global);
  c.available_cluster_update_period = config.period("availableClusterUpdatePeriod");
  c.available_services_update_period = config.period("availableServicesUpdatePeriod");
  c.available_metrics_update_period = config.period("availableMetricsUpdatePeriod");
  c.metrics_collect_period = config.period("metricsCollectPeriod");
  c.services = services(root);
  c.json_health_checks_logger = optional_logger(root, "jsonHealthChecksLogger");
  c.json_metrics_logger = optional_logger(root, "jsonMetricsLogger");
  if (auto files = root.optional_section("statusReportFiles")) {
    c.healthchecks_file_location = optional_path(*files, "healthchecksFileLocation");
    c.metrics_file_location = optional_path(*files, "metricsFileLocation");
  }
  return c;
}

MetricsCollectorConfig load_config(const std::filesystem::path& path) {
  Json document;
  try {
    document = utils::load_yaml_file_as_json(path);
  } catch (const std::exception& e) {
    // Read and YAML syntax failures are rethrown as ConfigError with the same text. parse_config's
    // own ConfigError is thrown outside the try.
    throw ConfigError(e.what());
  }
  return parse_config(document);
}

std::string MetricsCollectorConfig::masked_text() const {
  Json copy = document;
  // Each level is checked before indexing, because operator[] on a non-const Json object adds keys
  // that are missing. Documents of any other shape are printed unmasked, and only the copy is
  // changed.
  if (copy.is_object() && copy.contains("quorvanManager") && copy["quorvanManager"].is_object() &&
      copy["quorvanManager"].contains("password"))
    copy["quorvanManager"]["password"] = kPasswordMask;
  return utils::dump_json(copy);
}

}  // namespace vela::metricscollector
