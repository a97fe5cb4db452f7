/*
 * Builds the requests of the cluster manager operations and sends them through one shared
 * ApiClient. Each operation starts from json_get, adds its path and query parameters, and passes
 * the call to call_api with the name of the model to decode into. The plain methods return that
 * model through data_of, and the _with_http_info ones return the whole response. The configuration
 * is one static, so every client made by make_api_client sees the same settings.
 * query_time_series_latest also hands call_api an ArrayThinning that classes each time series
 * point while the answer is read.
 */
#include "qm_client/api.hpp"

namespace vela::qm_client {
namespace {

// Absent values add no parameter. Dates are sent as their isoformat text; anything else is wrapped
// as Json, which parameters_to_tuples later turns into text (for example must_use_desired_rollup =
// true).
template <class T>
void add_query(rest::Params& query, const char* name, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, rest::DateTime>) query.emplace_back(name, value->isoformat());
  else query.emplace_back(name, rest::Json(*value));
}

// An answer always decodes to a model; an empty body decodes to an empty one.
template <class T>
T data_of(rest::ApiResponse<T>&& response) {
  // A response without data gives a default model with every attribute unset, so callers never
  // receive an empty optional.
  return response.data ? std::move(*response.data) : T{};
}

}  // namespace

std::shared_ptr<rest::Configuration> shared_configuration() {
  // A function-local static is built once, on the first call, and every later call returns the
  // same pointer, so a change made through configuration() reaches every client that shares it.
  static const auto instance = std::make_shared<rest::Configuration>(rest::cluster_manager_policy());
  return instance;
}

// The static keeps its shared_ptr alive, so this reference stays valid for the rest of the
// program.
rest::Configuration& configuration() { return *shared_configuration(); }

std::shared_ptr<rest::ApiClient> make_api_client(std::optional<std::string> host) {
  // With host nullopt, the ApiClient constructor falls back to the configuration's host.
  return std::make_shared<rest::ApiClient>(shared_configuration(), std::move(host));
}

// A null client is replaced by a new one on the package configuration, so api_client_ is never
// null after construction.
ResourceApi::ResourceApi(std::shared_ptr<rest::ApiClient> api_client)
    : api_client_(api_client ? std::move(api_client) : make_api_client()) {}

rest::ApiCall ResourceApi::json_get(std::string path, const CallOptions& options) {
  rest::ApiCall call;
  call.resource_path = std::move(path);
  call.method = "GET";
  // The list holds application/json, which select_header_accept returns as is, so the optional
  // always has a value here.
  call.header_params.emplace_back("Accept", *rest::ApiClient::select_header_accept({"application/json"}));
  // An empty list makes select_header_content_type answer "application/json".
  call.header_params.emplace_back("Content-Type", rest::ApiClient::select_header_content_type({}));
  // The name is looked up in the configuration's auth settings by update_params_for_auth when the
  // call is sent.
  call.auth_settings = {"basic"};
  call.preload_content = options.preload_content;
  call.request_timeout = options.request_timeout;
  return call;
}

rest::ApiResponse<ApiClusterList> ClustersResourceApi::read_clusters_with_http_info(
    const ReadClustersParams& params, const CallOptions& options) {
  // Query parameters are sent in the order they are added here.
  rest::ApiCall call = json_get("/clusters", options);
  add_query(call.query_params, "clusterType", params.cluster_type);
  add_query(call.query_params, "view", params.view);
  return api_client_->call_api<ApiClusterList>(call, "ApiClusterList");
}

ApiClusterList ClustersResourceApi::read_clusters(const ReadClustersParams& params,
                                                  const CallOptions& options) {
  return data_of(read_clusters_with_http_info(params, options));
}

rest::ApiResponse<ApiServiceList> ServicesResourceApi::read_services_with_http_info(
    const std::optional<std::string>& cluster_name, const std::optional<std::string>& view,
    const CallOptions& options) {
  // cluster_name is checked before the call is built and before it is dereferenced below.
  rest::check_required_parameter(cluster_name.has_value(), "cluster_name", "read_services");
  rest::ApiCall call = json_get("/clusters/{clusterName}/services", options);
  // call_api_raw replaces "{clusterName}" with this value, percent-encoded.
  call.path_params.emplace_back("clusterName", *cluster_name);
  add_query(call.query_params, "view", view);
  return api_client_->call_api<ApiServiceList>(call, "ApiServiceList");
}

ApiServiceList ServicesResourceApi::read_services(const std::optional<std::string>& cluster_name,
                                                  const std::optional<std::string>& view,
                                                  const CallOptions& options) {
  return data_of(read_services_with_http_info(cluster_name, view, options));
}

rest::ApiResponse<ApiMetricList> ServicesResourceApi::get_metrics_with_http_info(
    const std::optional<std::string>& cluster_name, const std::optional<std::string>& service_name,
    const GetMetricsParams& params, const CallOptions& options) {
  rest::check_required_parameter(cluster_name.has_value(), "cluster_name", "get_metrics");
  rest::check_required_parameter(service_name.has_value(), "service_name", "get_metrics");
  rest::ApiCall call = json_get("/clusters/{clusterName}/services/{serviceName}/metrics", options);
  call.path_params.emplace_back("clusterName", *cluster_name);
  call.path_params.emplace_back("serviceName", *service_name);
  add_query(call.query_params, "from", params._from);
  // The list goes in as one Json array. The "multi" format makes parameters_to_tuples emit one
  // pair per element, for example ["a","b"] gives metrics=a and metrics=b. Without this entry the
  // array would be sent as a single value.
  if (params.metrics) {
    call.query_params.emplace_back("metrics", rest::Json(*params.metrics));
    call.collection_formats["metrics"] = "multi";
  }
  add_query(call.query_params, "to", params.to);
  add_query(call.query_params, "view", params.view);
  return api_client_->call_api<ApiMetricList>(call, "ApiMetricList");
}

ApiMetricList ServicesResourceApi::get_metrics(const std::optional<std::string>& cluster_name,
                                               const std::optional<std::string>& service_name,
                                               const GetMetricsParams& params, const CallOptions& options) {
  return data_of(get_metrics_with_http_info(cluster_name, service_name, params, options));
}

// Shared by both query methods, so the plain query and the thinned one send the same request.
rest::ApiCall TimeSeriesResourceApi::time_series_call(const QueryTimeSeriesParams& params,
                                                      const CallOptions& options) const {
  rest::ApiCall call = json_get("/timeseries", options);
  add_query(call.query_params, "contentType", params.content_type);
  add_query(call.query_params, "desiredRollup", params.desired_rollup);
  add_query(call.query_params, "from", params._from);
  add_query(call.query_params, "mustUseDesiredRollup", params.must_use_desired_rollup);
  add_query(call.query_params, "query", params.query);
  add_query(call.query_params, "to", params.to);
  return call;
}

rest::ApiResponse<ApiTimeSeriesResponseList> TimeSeriesResourceApi::query_time_series_with_http_info(
    const QueryTimeSeriesParams& params, const CallOptions& options) {
  return api_client_->call_api<ApiTimeSeriesResponseList>(time_series_call(params, options),
                                                          "ApiTimeSeriesResponseList");
}

ApiTimeSeriesResponseList TimeSeriesResourceApi::query_time_series_latest(const QueryTimeSeriesParams& params,
                                                                          const PointCheck& usable,
                                                                          const CallOptions& options) {
  // The thinning callback returns one of these for each point.
  enum Kind { ordinary = 0, undecodable = 1, refused = 2 };
  // Points are decoded with the client's policy, the same one used to decode the whole answer.
  const rest::DecodeContext context{&api_client_->policy()};
  rest::ArrayThinning thinning;
  // "*" stands for each element, so the data array of every series in every response is walked.
  thinning.path = {"items", "*", "timeSeries", "*", "data"};
  // Captures usable and context by reference; both outlive the call_api below, which is the only
  // place thinning is used.
  thinning.kind = [&](const rest::Json& point) {
    try {
      return usable(ApiTimeSeriesData::from_json(point, context)) ? ordinary : refused;
    } catch (const std::exception&) {
      return undecodable;
    }
  };
  return data_of(api_client_->call_api<ApiTimeSeriesResponseList>(time_series_call(params, options),
                                                                  "ApiTimeSeriesResponseList", &thinning));
}

ApiTimeSeriesResponseList TimeSeriesResourceApi::query_time_series(const QueryTimeSeriesParams& params,
                                                                   const CallOptions& options) {
  return data_of(query_time_series_with_http_info(params, options));
}

}  // namespace vela::qm_client
