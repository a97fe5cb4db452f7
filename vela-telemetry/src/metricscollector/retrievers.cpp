/*
 * Implements the daemon's four retrievers and the time and query helpers they use.
 * ClusterRetriever stores the chosen cluster in the shared holder. ServicesRetriever reads that
 * cluster to list services and writes health check events and a report. AvailableMetricsRetriever
 * records, per service, which metric names have data. MetricsRetriever intersects those names with
 * the configured ones and keeps the latest point of each series. Each pass reads snapshots from
 * the holder and returns or throws when its input slot is empty, leaving the next timer tick to
 * try again.
 */
#include "metricscollector/retrievers.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "nodestatus/json_mapping.hpp"
#include "utils/stop_signal.hpp"
#include "utils/version.hpp"

namespace vela::metricscollector {
namespace {

namespace pb = nodestatus::telemetry;

// The query window of a metrics pass: the last 50 hours.
constexpr long long kMetricsWindowSeconds = 180000;

// A missing items field throws, and run_pass then logs it; an empty list is returned as it is.
template <class T>
const T& items_of(const std::optional<T>& items, const char* answer) {
  if (!items) throw std::runtime_error(std::string("the cluster manager's ") + answer + " answer has no items");
  return *items;
}

// A cluster without a name counts as absent, because every later call is addressed by that name.
std::shared_ptr<const qm_client::ApiCluster> watched_cluster(const SharedDataHolder& holder) {
  auto cluster = holder.cluster();
  if (!cluster || !cluster->name()) throw std::runtime_error("no cluster found yet");
  return cluster;
}

// The bounds check comes first, so a short string fails the shape test instead of being read past
// its end.
bool digits(const std::string& s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// This expects digits() to have accepted the same range; "2021" builds up as 2, 20, 202, 2021.
int number_at(const std::string& s, std::size_t pos, std::size_t count) {
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// This is the stop test of the streamed query. A missing timestamp is tried as "" and so is
// rejected.
bool point_time_readable(const qm_client::ApiTimeSeriesData& point) {
  try {
    point_time_seconds(point.timestamp().value_or(""));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

const utils::Logger& qm_logger() {
  // A function-local static is built once, thread-safely, on first use and is shared by every
  // retriever thread.
  static const utils::Logger logger("metricscollector.qm_metrics_collector");
  return logger;
}

// The fixed part "YYYY-MM-DDTHH:MM:SS." plus "Z" takes 21 characters, so lengths 22 to 27 allow
// one to six fraction digits. "2021-03-04T05:06:07.000Z" has 24 characters and its fraction sits
// at 20 to 22.
long long point_time_seconds(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS.f{1,6}Z
  const bool shape = s.size() >= 22 && s.size() <= 27 && digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2) &&
                     s[7] == '-' && digits(s, 8, 2) && s[10] == 'T' && digits(s, 11, 2) && s[13] == ':' &&
                     digits(s, 14, 2) && s[16] == ':' && digits(s, 17, 2) && s[19] == '.' &&
                     digits(s, 20, s.size() - 21) && s.back() == 'Z';
  if (!shape) throw std::invalid_argument("time data '" + s + "' is not a UTC time with a fraction");
  std::tm tm{};
  tm.tm_year = number_at(s, 0, 4) - 1900;
  tm.tm_mon = number_at(s, 5, 2) - 1;
  tm.tm_mday = number_at(s, 8, 2);
  tm.tm_hour = number_at(s, 11, 2);
  tm.tm_min = number_at(s, 14, 2);
  tm.tm_sec = number_at(s, 17, 2);
  // Fields are range-checked one by one, with 60 allowed as a second. timegm folds such overflow
  // into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    throw std::invalid_argument("time data '" + s + "' is out of range");
  // Read as UTC whatever TZ says.
  return static_cast<long long>(timegm(&tm));
}

std::string metrics_query(const std::vector<std::string>& metric_names, const std::string& service_name) {
  // For names {"cpu","mem"} and service "hdfs" this gives: select cpu, mem where serviceName=hdfs
  // and category = "SERVICE".
  return fmt::format("select {} where serviceName={} and category = \"SERVICE\"", fmt::join(metric_names, ", "),
                     service_name);
}

rest::DateTime local_date_time(long long seconds_ago) {
  const auto now = std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  rest::DateTime dt;
  dt.date = rest::Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  dt.second = tm.tm_sec;
  // The % of a negative epoch count is negative in C++, so 1000000 is added back to keep 0 to
  // 999999.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  dt.microsecond = static_cast<int>(micros < 0 ? micros + 1000000 : micros);
  return dt;
}

AbstractDataRetriever::AbstractDataRetriever(SharedDataHolder& holder, Seconds period, ApiClients clients,
                                             CallLimits limits, std::string operation)
    : holder_(holder), period_(period), clients_(std::move(clients)), limits_(limits), operation_(std::move(operation)) {}

// Only std::exception is caught. The pass just ends, and the timer's next tick tries again.
void AbstractDataRetriever::run_pass() {
  try {
    retrieve_data();
  } catch (const std::exception& e) {
    qm_logger().debug(fmt::format("Error occurred during {} operation: {}", operation_, e.what()));
  }
}

// ---- clusters ----

ClusterRetriever::ClusterRetriever(SharedDataHolder& holder, ApiClients clients, CallLimits limits)
    : AbstractDataRetriever(holder, holder.configuration().available_cluster_update_period, std::move(clients), limits,
                            "get_cluster") {}

void ClusterRetriever::retrieve_data() {
  qm_client::ClustersResourceApi api(clients_.api);
  qm_client::ReadClustersParams params;
  params.view = "SUMMARY";
  // This call uses the clusters limit, while the other retrievers use the "others" pair.
  const auto list = api.read_clusters(params, {.request_timeout = limits_.clusters});
  const std::string& wanted = holder_.configuration().quorvan_manager->cluster_type;
  const qm_client::ApiCluster* chosen = nullptr;
  if (list.items())
    for (const auto& cluster : *list.items())
      if (cluster.cluster_type() && *cluster.cluster_type() == wanted) chosen = &cluster;  // the last one wins
  // When nothing matches, set_cluster is not reached and the holder keeps its previous cluster.
  if (chosen == nullptr) throw std::runtime_error("Not found any clusters yet.");
  holder_.set_cluster(*chosen);
}

// ---- services and health checks ----

ServicesRetriever::ServicesRetriever(SharedDataHolder& holder, ApiClients clients, CallLimits limits)
    : AbstractDataRetriever(holder, holder.configuration().available_services_update_period, std::move(clients),
                            limits, "get_services"),
      outputs_(holder.configuration().json_health_checks_logger, holder.configuration().healthchecks_file_location) {}

void ServicesRetriever::retrieve_data() {
  const auto cluster = watched_cluster(holder_);
  qm_client::ServicesResourceApi api(clients_.api);
  auto answer = api.read_services(cluster->name(), std::string("FULL"), {.request_timeout = limits_.others});
  // The new list replaces the old one even when empty, so the two metric retrievers then skip
  // their passes.
  holder_.set_services(items_of(answer.items(), "services"));
  const auto services = holder_.services();
  // An empty service list writes no events and leaves the previous report in place.
  if (services->empty()) return;

  std::vector<pb::QmServiceHealthCheckEvent> events;
  for (const auto& service : *services) {
    if (!service.health_checks()) continue;
    for (const auto& check : *service.health_checks()) {
      if (utils::stop_requested()) return;  // between two records: no report for a cut pass
      pb::QmServiceHealthCheckEvent event;
      // Details are copied into events only when they are logged, and cleared again before the
      // report, which carries them once.
      if (outputs_.events_carry_cluster_details) *event.mutable_clusterdetails() = holder_.cluster_details();
      event.set_servicename(service.name().value_or(""));
      event.set_servicetype(service.type().value_or(""));
      // An empty explanation is left unset rather than set to "".
      if (check.explanation() && !check.explanation()->empty()) event.set_explanation(*check.explanation());
      event.set_name(check.name().value_or(""));
      event.set_value(check.summary().value_or(""));
      // The timestamp is the local clock at this pass, in seconds, not a time given by the
      // manager.
      event.set_timestamp(static_cast<long long>(std::time(nullptr)));
      events.push_back(event);
      // Events are written as they are built, so a cut pass can leave some events logged without a
      // report.
      outputs_.event_writer->process(nodestatus::to_json(event));
    }
  }
  if (outputs_.events_carry_cluster_details) events = clear_cluster_details(std::move(events));
  // A stop that comes after the last record still withholds the report.
  if (events.empty() || utils::stop_requested()) return;
  pb::QmHealthChecksReport report;
  for (auto& e : events) *report.add_healthchecks() = std::move(e);
  *report.mutable_clusterdetails() = holder_.cluster_details();
  report.set_velatelemetryversion(utils::get_binary_version());
  outputs_.report_writer->process(nodestatus::to_json(report));
}

// ---- available metrics ----

AvailableMetricsRetriever::AvailableMetricsRetriever(SharedDataHolder& holder, ApiClients clients, CallLimits limits)
    : AbstractDataRetriever(holder, holder.configuration().available_metrics_update_period, std::move(clients),
                            limits, "get_available_metrics") {}

void AvailableMetricsRetriever::retrieve_data() {
  const auto services = holder_.services();
  if (!services || services->empty()) return;
  const auto cluster = watched_cluster(holder_);
  qm_client::ServicesResourceApi api(clients_.metrics_api);
  MetricNames names;
  for (const auto& service : *services) {
    if (utils::stop_requested()) return;  // the old map stays
    // The metric lists come through the metrics_api client, which is versioned apart from the main
    // API.
    const auto answer = api.get_metrics(cluster->name(), service.name().value_or(""), {},
                                        {.request_timeout = limits_.others});
    // Two services with the same name share one entry; clear() makes the later one win.
    auto& list = names[service.name().value_or("")];
    list.clear();
    for (const auto& metric : items_of(answer.items(), "metrics"))
      if (metric.data() && !metric.data()->empty()) list.push_back(metric.name().value_or(""));
  }
  // The map is swapped in whole only after every service has answered, so one failed call leaves
  // the old map.
  holder_.set_available_metrics(std::move(names));
}

// ---- metric values ----

MetricsRetriever::MetricsRetriever(SharedDataHolder& holder, ApiClients clients, CallLimits limits)
    : AbstractDataRetriever(holder, holder.configuration().metrics_collect_period, std::move(clients), limits,
                            "get_metrics"),
      outputs_(holder.configuration().json_metrics_logger, holder.configuration().metrics_file_location) {}

void MetricsRetriever::retrieve_data() {
  qm_client::QueryTimeSeriesParams window;
  // The window is set once per pass, from 180000 s ago until now on the local clock, and copied
  // into each service's query.
  window._from = local_date_time(kMetricsWindowSeconds);
  window.to = local_date_time();
  const auto services = holder_.services();
  if (!services || services->empty()) return;
  const auto available = holder_.available_metrics();
  const auto& configured = holder_.service_metrics_from_configuration();
  qm_client::TimeSeriesResourceApi api(clients_.api);

  std::vector<pb::QmServiceMetricEvent> events;
  for (const auto& service : *services) {
    const std::string name = service.name().value_or("");
    auto wanted = configured.find(name);
    // A service needs both a configured list and an entry in the available map. With no map yet,
    // nothing is queried.
    if (wanted == configured.end() || !available) continue;
    auto have = available->find(name);
    if (have == available->end()) continue;
    std::vector<std::string> common;
    // common keeps the configured order: configured {a,b,c} with available {c,a} gives {a,c}.
    for (const auto& metric : wanted->second)
      if (std::find(have->second.begin(), have->second.end(), metric) != have->second.end()) common.push_back(metric);
    if (common.empty()) continue;
    if (utils::stop_requested()) return;

    qm_client::QueryTimeSeriesParams params = window;
    params.query = metrics_query(common, name);
    // Only each series' last point is kept, and the first point whose time cannot be read (it
    // ends the pass): the rest of a 50-hour answer is dropped as it is parsed.
    const auto answer = api.query_time_series_latest(params, point_time_readable, {.request_timeout = limits_.others});
    const auto& responses = items_of(answer.items(), "time series");
    // Only the first response of the answer is read.
    if (responses.empty() || !responses.front().time_series()) continue;
    for (const auto& series : *responses.front().time_series()) {
      if (utils::stop_requested()) return;  // between two records: no report for a cut pass
      pb::QmServiceMetricEvent event;
      if (outputs_.events_carry_cluster_details) *event.mutable_clusterdetails() = holder_.cluster_details();
      event.set_servicename(name);
      event.set_servicetype(service.type().value_or(""));
      if (series.metadata() && series.metadata()->metric_name()) event.set_name(*series.metadata()->metric_name());
      if (series.data()) {
        // Each point overwrites the previous one, so the event ends with the last kept point. A
        // missing value becomes 0.0, and a series without data yields an event with names only.
        for (const auto& point : *series.data()) {
          event.set_timestamp(point_time_seconds(point.timestamp().value_or("")));
          event.set_value(point.value().value_or(0.0));
        }
      }
      events.push_back(event);
      outputs_.event_writer->process(nodestatus::to_json(event));
    }
  }
  // The events were already logged with details, so clearing them here only trims the report's
  // copies.
  if (outputs_.events_carry_cluster_details) events = clear_cluster_details(std::move(events));
  if (events.empty() || utils::stop_requested()) return;
  pb::QmMetricsReport report;
  for (auto& e : events) *report.add_metrics() = std::move(e);
  *report.mutable_clusterdetails() = holder_.cluster_details();
  report.set_velatelemetryversion(utils::get_binary_version());
  outputs_.report_writer->process(nodestatus::to_json(report));
}

}  // namespace vela::metricscollector
