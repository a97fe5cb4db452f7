#pragma once
// The cluster manager operations the metrics daemon calls, one class per resource as the
// manager's API groups them. All share the package's one Configuration: credentials are read at
// each call, TLS and proxy settings when an ApiClient is built. Every request carries the basic
// Authorization header (empty credentials too) and goes straight to the manager, never through
// an environment proxy, so the credentials reach no one else.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm_client/models.hpp"
#include "rest/api_client.hpp"

namespace vela::qm_client {

// The package's one configuration ("https://localhost/api/v40", empty credentials, verification on).
rest::Configuration& configuration();
std::shared_ptr<rest::Configuration> shared_configuration();

// A client on the package configuration; `host` replaces its base URL.
std::shared_ptr<rest::ApiClient> make_api_client(std::optional<std::string> host = std::nullopt);

// Options every operation takes besides its parameters: a total limit in seconds, or a
// (connect, read) pair.
struct CallOptions {
  bool preload_content = true;
  rest::RequestTimeout request_timeout;
};

class ResourceApi {
 public:
  // Without a client, one on the package configuration.
  explicit ResourceApi(std::shared_ptr<rest::ApiClient> api_client = nullptr);
  rest::ApiClient& api_client() { return *api_client_; }

 protected:
  // A GET below the base URL, asking for JSON, with the basic scheme.
  static rest::ApiCall json_get(std::string path, const CallOptions& options);

  std::shared_ptr<rest::ApiClient> api_client_;
};

struct ReadClustersParams {
  std::optional<std::string> cluster_type;
  std::optional<std::string> view;
};

class ClustersResourceApi : public ResourceApi {
 public:
  using ResourceApi::ResourceApi;
  ApiClusterList read_clusters(const ReadClustersParams& params = {}, const CallOptions& options = {});
  rest::ApiResponse<ApiClusterList> read_clusters_with_http_info(const ReadClustersParams& params = {},
                                                                 const CallOptions& options = {});
};

struct GetMetricsParams {
  std::optional<rest::DateTime> _from;
  std::optional<std::vector<std::string>> metrics;  // one query parameter per element
  std::optional<rest::DateTime> to;
  std::optional<std::string> view;
};

class ServicesResourceApi : public ResourceApi {
 public:
  using ResourceApi::ResourceApi;
  ApiServiceList read_services(const std::optional<std::string>& cluster_name,
                               const std::optional<std::string>& view = std::nullopt,
                               const CallOptions& options = {});
  rest::ApiResponse<ApiServiceList> read_services_with_http_info(
      const std::optional<std::string>& cluster_name, const std::optional<std::string>& view = std::nullopt,
      const CallOptions& options = {});

  ApiMetricList get_metrics(const std::optional<std::string>& cluster_name,
                            const std::optional<std::string>& service_name,
                            const GetMetricsParams& params = {}, const CallOptions& options = {});
  rest::ApiResponse<ApiMetricList> get_metrics_with_http_info(
      const std::optional<std::string>& cluster_name, const std::optional<std::string>& service_name,
      const GetMetricsParams& params = {}, const CallOptions& options = {});
};

struct QueryTimeSeriesParams {
  std::optional<std::string> content_type;
  std::optional<std::string> desired_rollup;
  std::optional<rest::DateTime> _from;
  std::optional<bool> must_use_desired_rollup;
  std::optional<std::string> query;
  std::optional<rest::DateTime> to;
};

class TimeSeriesResourceApi : public ResourceApi {
 public:
  using ResourceApi::ResourceApi;
  ApiTimeSeriesResponseList query_time_series(const QueryTimeSeriesParams& params = {},
                                              const CallOptions& options = {});
  rest::ApiResponse<ApiTimeSeriesResponseList> query_time_series_with_http_info(
      const QueryTimeSeriesParams& params = {}, const CallOptions& options = {});

  // query_time_series for a reader that walks each series' points in order, stops at the first
  // it cannot use and otherwise keeps the last. Each series' data is cut down while the answer is
  // read to the first point that does not decode, the first that `usable` refuses, and the last,
  // so an answer of many long series is never whole in memory; such a reader sees the same
  // points, values and errors as in the whole answer.
  using PointCheck = std::function<bool(const ApiTimeSeriesData&)>;
  ApiTimeSeriesResponseList query_time_series_latest(const QueryTimeSeriesParams& params, const PointCheck& usable,
                                                     const CallOptions& options = {});

 private:
  rest::ApiCall time_series_call(const QueryTimeSeriesParams& params, const CallOptions& options) const;
};

}  // namespace vela::qm_client
