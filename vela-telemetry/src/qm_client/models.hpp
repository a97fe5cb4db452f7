/*
 * Declares one model class per cluster manager answer, each built on the CRTP base rest::ModelBase
 * with its own type. Each class gives a model name and a fields() table defined in models.cpp, and
 * its attributes are declared with QM_ATTRIBUTE. Each attribute is a private std::optional member
 * with a getter and a setter named after it. The list models wrap a vector of element models, so
 * decoding a list answer decodes every element through that element's table.
 */
#pragma once
// Models of the cluster manager answers the metrics daemon reads. Every attribute is optional
// and setters check nothing. Attributes the daemon never reads are kept as undecoded JSON.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rest/model.hpp"

namespace vela::qm_client {

using rest::Fields;
using rest::Json;

// Declares the getter and setter of one optional attribute.
#define QM_ATTRIBUTE(Type, name)                                                   \
 public:                                                                           \
  const std::optional<Type>& name() const { return name##_; }                      \
  void set_##name(std::optional<Type> v) { name##_ = std::move(v); }               \
                                                                                   \
 private:                                                                          \
  std::optional<Type> name##_;

// The health check entries of ApiService::health_checks.
class ApiHealthCheck : public rest::ModelBase<ApiHealthCheck> {
 public:
  // The same text api.cpp passes to call_api for the list models.
  static constexpr std::string_view kModelName = "ApiHealthCheck";
  // A reference to a static table built on first use.
  static const Fields<ApiHealthCheck>& fields();
  // The getter returns a const reference to the optional, which stays empty until it is set. The
  // setter takes its argument by value and moves it in.
  QM_ATTRIBUTE(std::string, name)
  // An ApiHealthSummary: "DISABLED", "HISTORY_NOT_AVAILABLE", "NOT_AVAILABLE", "GOOD",
  // "CONCERNING" or "BAD", kept as the text the manager sent.
  QM_ATTRIBUTE(std::string, summary)
  QM_ATTRIBUTE(std::string, explanation)
  QM_ATTRIBUTE(bool, suppressed)
};

// Only its text and flag attributes are typed; version, services and the other nested values stay
// Json.
class ApiCluster : public rest::ModelBase<ApiCluster> {
 public:
  static constexpr std::string_view kModelName = "ApiCluster";
  static const Fields<ApiCluster>& fields();
  QM_ATTRIBUTE(std::string, name)
  QM_ATTRIBUTE(std::string, display_name)
  QM_ATTRIBUTE(Json, version)
  QM_ATTRIBUTE(std::string, full_version)
  QM_ATTRIBUTE(bool, maintenance_mode)
  QM_ATTRIBUTE(Json, maintenance_owners)
  QM_ATTRIBUTE(Json, services)
  QM_ATTRIBUTE(Json, parcels)
  QM_ATTRIBUTE(std::string, cluster_url)
  QM_ATTRIBUTE(std::string, hosts_url)
  QM_ATTRIBUTE(Json, entity_status)
  QM_ATTRIBUTE(std::string, uuid)
  QM_ATTRIBUTE(Json, data_context_refs)
  QM_ATTRIBUTE(std::string, cluster_type)
};

// The answer model of read_clusters.
class ApiClusterList : public rest::ModelBase<ApiClusterList> {
 public:
  static constexpr std::string_view kModelName = "ApiClusterList";
  static const Fields<ApiClusterList>& fields();
  // Each element is an ApiCluster decoded through its own table.
  QM_ATTRIBUTE(std::vector<ApiCluster>, items)
};

// The elements of ApiServiceList.
class ApiService : public rest::ModelBase<ApiService> {
 public:
  static constexpr std::string_view kModelName = "ApiService";
  static const Fields<ApiService>& fields();
  QM_ATTRIBUTE(std::string, name)
  QM_ATTRIBUTE(std::string, type)
  QM_ATTRIBUTE(Json, cluster_ref)
  QM_ATTRIBUTE(Json, service_state)
  QM_ATTRIBUTE(Json, health_summary)
  QM_ATTRIBUTE(bool, config_stale)
  QM_ATTRIBUTE(Json, config_staleness_status)
  QM_ATTRIBUTE(Json, client_config_staleness_status)
  QM_ATTRIBUTE(std::vector<ApiHealthCheck>, health_checks)
  QM_ATTRIBUTE(std::string, service_url)
  QM_ATTRIBUTE(std::string, role_instances_url)
  QM_ATTRIBUTE(bool, maintenance_mode)
  QM_ATTRIBUTE(Json, maintenance_owners)
  QM_ATTRIBUTE(Json, config)
  QM_ATTRIBUTE(Json, roles)
  QM_ATTRIBUTE(std::string, display_name)
  QM_ATTRIBUTE(Json, role_config_groups)
  QM_ATTRIBUTE(Json, replication_schedules)
  QM_ATTRIBUTE(Json, snapshot_policies)
  QM_ATTRIBUTE(Json, entity_status)
};

// The answer model of read_services.
class ApiServiceList : public rest::ModelBase<ApiServiceList> {
 public:
  static constexpr std::string_view kModelName = "ApiServiceList";
  static const Fields<ApiServiceList>& fields();
  QM_ATTRIBUTE(std::vector<ApiService>, items)
};

// One point of an ApiMetric.
class ApiMetricData : public rest::ModelBase<ApiMetricData> {
 public:
  static constexpr std::string_view kModelName = "ApiMetricData";
  static const Fields<ApiMetricData>& fields();
  // Kept as text, with no parsing into a time.
  QM_ATTRIBUTE(std::string, timestamp)
  QM_ATTRIBUTE(double, value)
};

// The elements of ApiMetricList, which is what get_metrics returns.
class ApiMetric : public rest::ModelBase<ApiMetric> {
 public:
  static constexpr std::string_view kModelName = "ApiMetric";
  static const Fields<ApiMetric>& fields();
  QM_ATTRIBUTE(std::string, name)
  QM_ATTRIBUTE(std::string, context)
  QM_ATTRIBUTE(std::string, unit)
  QM_ATTRIBUTE(std::vector<ApiMetricData>, data)
  QM_ATTRIBUTE(std::string, display_name)
  QM_ATTRIBUTE(std::string, description)
};

class ApiMetricList : public rest::ModelBase<ApiMetricList> {
 public:
  static constexpr std::string_view kModelName = "ApiMetricList";
  static const Fields<ApiMetricList>& fields();
  QM_ATTRIBUTE(std::vector<ApiMetric>, items)
};

// The description of one series, decoded through its own table.
class ApiTimeSeriesMetadata : public rest::ModelBase<ApiTimeSeriesMetadata> {
 public:
  static constexpr std::string_view kModelName = "ApiTimeSeriesMetadata";
  static const Fields<ApiTimeSeriesMetadata>& fields();
  QM_ATTRIBUTE(std::string, metric_name)
  QM_ATTRIBUTE(std::string, entity_name)
  QM_ATTRIBUTE(std::string, start_time)
  QM_ATTRIBUTE(std::string, end_time)
  QM_ATTRIBUTE(Json, attribute_values)  // "attributes"; the name is taken by Model::attributes()
  QM_ATTRIBUTE(Json, unit_numerators)
  QM_ATTRIBUTE(Json, unit_denominators)
  QM_ATTRIBUTE(std::string, expression)
  QM_ATTRIBUTE(std::string, alias)
  QM_ATTRIBUTE(double, metric_collection_frequency_ms)
  QM_ATTRIBUTE(std::string, rollup_used)
};

// The unit that query_time_series_latest hands to the caller's check, one point at a time.
class ApiTimeSeriesData : public rest::ModelBase<ApiTimeSeriesData> {
 public:
  static constexpr std::string_view kModelName = "ApiTimeSeriesData";
  static const Fields<ApiTimeSeriesData>& fields();
  QM_ATTRIBUTE(std::string, timestamp)
  QM_ATTRIBUTE(double, value)
  QM_ATTRIBUTE(std::string, type)
  QM_ATTRIBUTE(Json, aggregate_statistics)
};

// One series: its metadata, then its points in the order the answer gives them.
class ApiTimeSeries : public rest::ModelBase<ApiTimeSeries> {
 public:
  static constexpr std::string_view kModelName = "ApiTimeSeries";
  static const Fields<ApiTimeSeries>& fields();
  QM_ATTRIBUTE(ApiTimeSeriesMetadata, metadata)
  QM_ATTRIBUTE(std::vector<ApiTimeSeriesData>, data)
};

// One entry per item of the answer.
class ApiTimeSeriesResponse : public rest::ModelBase<ApiTimeSeriesResponse> {
 public:
  static constexpr std::string_view kModelName = "ApiTimeSeriesResponse";
  static const Fields<ApiTimeSeriesResponse>& fields();
  QM_ATTRIBUTE(std::vector<ApiTimeSeries>, time_series)
  QM_ATTRIBUTE(Json, warnings)
  QM_ATTRIBUTE(std::string, time_series_query)
};

// The answer model of both time series queries.
class ApiTimeSeriesResponseList : public rest::ModelBase<ApiTimeSeriesResponseList> {
 public:
  static constexpr std::string_view kModelName = "ApiTimeSeriesResponseList";
  static const Fields<ApiTimeSeriesResponseList>& fields();
  QM_ATTRIBUTE(std::vector<ApiTimeSeriesResponse>, items)
};

#undef QM_ATTRIBUTE

}  // namespace vela::qm_client
