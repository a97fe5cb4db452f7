/*
 * Defines the decoding table of each cluster manager model. Each entry pairs an attribute name
 * with its JSON key (snake case to camel case), the API's type name as text, a flag, and the
 * member that holds the value. Each table is a function-local static built on the first call, and
 * fields() returns a reference to it, so callers can keep the table. Nested models are decoded
 * through their own tables. The type text still names the API type where the member is undecoded
 * Json.
 */
#include "qm_client/models.hpp"

namespace vela::qm_client {

using rest::field;

// The summary travels as text even though its type name is ApiHealthSummary; the member is a
// string.
const Fields<ApiHealthCheck>& ApiHealthCheck::fields() {
  using M = ApiHealthCheck;
  // Every entry in this file passes false as the fourth argument.
  static const Fields<M> f = {
      field("name", "name", "str", false, &M::name_),
      field("summary", "summary", "ApiHealthSummary", false, &M::summary_),
      field("explanation", "explanation", "str", false, &M::explanation_),
      field("suppressed", "suppressed", "bool", false, &M::suppressed_),
  };
  return f;
}

// Fourteen keys. Only name, display_name, full_version, maintenance_mode, the URLs, uuid and
// cluster_type are stored as typed values; the others stay Json.
const Fields<ApiCluster>& ApiCluster::fields() {
  using M = ApiCluster;
  static const Fields<M> f = {
      field("name", "name", "str", false, &M::name_),
      field("display_name", "displayName", "str", false, &M::display_name_),
      field("version", "version", "ApiClusterVersion", false, &M::version_),
      field("full_version", "fullVersion", "str", false, &M::full_version_),
      field("maintenance_mode", "maintenanceMode", "bool", false, &M::maintenance_mode_),
      field("maintenance_owners", "maintenanceOwners", "list[ApiEntityType]", false, &M::maintenance_owners_),
      field("services", "services", "list[ApiService]", false, &M::services_),
      field("parcels", "parcels", "list[ApiParcel]", false, &M::parcels_),
      field("cluster_url", "clusterUrl", "str", false, &M::cluster_url_),
      field("hosts_url", "hostsUrl", "str", false, &M::hosts_url_),
      field("entity_status", "entityStatus", "ApiEntityStatus", false, &M::entity_status_),
      field("uuid", "uuid", "str", false, &M::uuid_),
      field("data_context_refs", "dataContextRefs", "list[ApiDataContextRef]", false, &M::data_context_refs_),
      field("cluster_type", "clusterType", "str", false, &M::cluster_type_),
  };
  return f;
}

// A list model has one entry, "items", whose element tables come from ApiCluster::fields.
const Fields<ApiClusterList>& ApiClusterList::fields() {
  static const Fields<ApiClusterList> f = {
      field("items", "items", "list[ApiCluster]", false, &ApiClusterList::items_)};
  return f;
}

// health_checks is the only list here decoded into models (ApiHealthCheck); the other list types
// stay Json.
const Fields<ApiService>& ApiService::fields() {
  using M = ApiService;
  static const Fields<M> f = {
      field("name", "name", "str", false, &M::name_),
      field("type", "type", "str", false, &M::type_),
      field("cluster_ref", "clusterRef", "ApiClusterRef", false, &M::cluster_ref_),
      field("service_state", "serviceState", "ApiServiceState", false, &M::service_state_),
      field("health_summary", "healthSummary", "ApiHealthSummary", false, &M::health_summary_),
      field("config_stale", "configStale", "bool", false, &M::config_stale_),
      field("config_staleness_status", "configStalenessStatus", "ApiConfigStalenessStatus", false,
            &M::config_staleness_status_),
      field("client_config_staleness_status", "clientConfigStalenessStatus", "ApiConfigStalenessStatus",
            false, &M::client_config_staleness_status_),
      field("health_checks", "healthChecks", "list[ApiHealthCheck]", false, &M::health_checks_),
      field("service_url", "serviceUrl", "str", false, &M::service_url_),
      field("role_instances_url", "roleInstancesUrl", "str", false, &M::role_instances_url_),
      field("maintenance_mode", "maintenanceMode", "bool", false, &M::maintenance_mode_),
      field("maintenance_owners", "maintenanceOwners", "list[ApiEntityType]", false, &M::maintenance_owners_),
      field("config", "config", "ApiServiceConfig", false, &M::config_),
      field("roles", "roles", "list[ApiRole]", false, &M::roles_),
      field("display_name", "displayName", "str", false, &M::display_name_),
      field("role_config_groups", "roleConfigGroups", "list[ApiRoleConfigGroup]", false, &M::role_config_groups_),
      field("replication_schedules", "replicationSchedules", "list[ApiReplicationSchedule]", false,
            &M::replication_schedules_),
      field("snapshot_policies", "snapshotPolicies", "list[ApiSnapshotPolicy]", false, &M::snapshot_policies_),
      field("entity_status", "entityStatus", "ApiEntityStatus", false, &M::entity_status_),
  };
  return f;
}

// Its items decode through ApiService::fields, the table above.
const Fields<ApiServiceList>& ApiServiceList::fields() {
  static const Fields<ApiServiceList> f = {
      field("items", "items", "list[ApiService]", false, &ApiServiceList::items_)};
  return f;
}

// The timestamp is kept as the text the manager sent and is not parsed; "float" fills a double.
const Fields<ApiMetricData>& ApiMetricData::fields() {
  using M = ApiMetricData;
  static const Fields<M> f = {
      field("timestamp", "timestamp", "str", false, &M::timestamp_),
      field("value", "value", "float", false, &M::value_),
  };
  return f;
}

// data decodes each element through ApiMetricData::fields.
const Fields<ApiMetric>& ApiMetric::fields() {
  using M = ApiMetric;
  static const Fields<M> f = {
      field("name", "name", "str", false, &M::name_),
      field("context", "context", "str", false, &M::context_),
      field("unit", "unit", "str", false, &M::unit_),
      field("data", "data", "list[ApiMetricData]", false, &M::data_),
      field("display_name", "displayName", "str", false, &M::display_name_),
      field("description", "description", "str", false, &M::description_),
  };
  return f;
}

// The answer model of get_metrics; its name matches the text passed to call_api.
const Fields<ApiMetricList>& ApiMetricList::fields() {
  static const Fields<ApiMetricList> f = {
      field("items", "items", "list[ApiMetric]", false, &ApiMetricList::items_)};
  return f;
}

// The JSON key "attributes" fills attribute_values_, because the model already has an attributes()
// member.
const Fields<ApiTimeSeriesMetadata>& ApiTimeSeriesMetadata::fields() {
  using M = ApiTimeSeriesMetadata;
  static const Fields<M> f = {
      field("metric_name", "metricName", "str", false, &M::metric_name_),
      field("entity_name", "entityName", "str", false, &M::entity_name_),
      field("start_time", "startTime", "str", false, &M::start_time_),
      field("end_time", "endTime", "str", false, &M::end_time_),
      field("attributes", "attributes", "dict(str, str)", false, &M::attribute_values_),
      field("unit_numerators", "unitNumerators", "list[str]", false, &M::unit_numerators_),
      field("unit_denominators", "unitDenominators", "list[str]", false, &M::unit_denominators_),
      field("expression", "expression", "str", false, &M::expression_),
      field("alias", "alias", "str", false, &M::alias_),
      field("metric_collection_frequency_ms", "metricCollectionFrequencyMs", "float", false,
            &M::metric_collection_frequency_ms_),
      field("rollup_used", "rollupUsed", "str", false, &M::rollup_used_),
  };
  return f;
}

// This table decodes each point that query_time_series_latest checks through from_json during
// thinning.
const Fields<ApiTimeSeriesData>& ApiTimeSeriesData::fields() {
  using M = ApiTimeSeriesData;
  static const Fields<M> f = {
      field("timestamp", "timestamp", "str", false, &M::timestamp_),
      field("value", "value", "float", false, &M::value_),
      field("type", "type", "str", false, &M::type_),
      field("aggregate_statistics", "aggregateStatistics", "ApiTimeSeriesAggregateStatistics", false,
            &M::aggregate_statistics_),
  };
  return f;
}

// The metadata entry is decoded through ApiTimeSeriesMetadata::fields and the data entry through
// ApiTimeSeriesData::fields.
const Fields<ApiTimeSeries>& ApiTimeSeries::fields() {
  using M = ApiTimeSeries;
  static const Fields<M> f = {
      field("metadata", "metadata", "ApiTimeSeriesMetadata", false, &M::metadata_),
      field("data", "data", "list[ApiTimeSeriesData]", false, &M::data_),
  };
  return f;
}

// warnings stays a Json list of strings, and time_series decodes into models.
const Fields<ApiTimeSeriesResponse>& ApiTimeSeriesResponse::fields() {
  using M = ApiTimeSeriesResponse;
  static const Fields<M> f = {
      field("time_series", "timeSeries", "list[ApiTimeSeries]", false, &M::time_series_),
      field("warnings", "warnings", "list[str]", false, &M::warnings_),
      field("time_series_query", "timeSeriesQuery", "str", false, &M::time_series_query_),
  };
  return f;
}

// The top model of the time series answer; thinning addresses points through its "items" key.
const Fields<ApiTimeSeriesResponseList>& ApiTimeSeriesResponseList::fields() {
  static const Fields<ApiTimeSeriesResponseList> f = {
      field("items", "items", "list[ApiTimeSeriesResponse]", false, &ApiTimeSeriesResponseList::items_)};
  return f;
}

}  // namespace vela::qm_client
