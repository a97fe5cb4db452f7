#pragma once
// The four retrievers of the metrics daemon. Each pass reads snapshots of the holder's slots,
// asks the cluster manager, hands every event to its event writer as it is made and, when the
// pass found anything, replaces its report. A stop request ends a pass between two records.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metricscollector/metrics_logger.hpp"
#include "metricscollector/shared_data_holder.hpp"
#include "qm_client/api.hpp"
#include "utils/logging.hpp"

namespace vela::metricscollector {

// The logger of the daemon ("metricscollector.qm_metrics_collector").
const utils::Logger& qm_logger();

struct ApiClients {
  std::shared_ptr<rest::ApiClient> api;          // the configured API version
  std::shared_ptr<rest::ApiClient> metrics_api;  // "v5", for the metric lists
};

// Time limits of the calls. A manager that stops answering must not hold a retriever for good.
struct CallLimits {
  rest::RequestTimeout clusters = 20.0;
  rest::RequestTimeout others = rest::TimeLimitPair{30.0, 300.0};
};

class AbstractDataRetriever {
 public:
  AbstractDataRetriever(SharedDataHolder& holder, Seconds period, ApiClients clients, CallLimits limits,
                        std::string operation);
  virtual ~AbstractDataRetriever() = default;

  // One pass; errors reach the caller.
  virtual void retrieve_data() = 0;
  // One pass with its error logged at debug level ("Error occurred during <operation>
  // operation: ..."); the next pass runs as usual.
  void run_pass();

  Seconds period() const { return period_; }

  template <class Event>
  static std::vector<Event> clear_cluster_details(std::vector<Event> events) {
    for (auto& e : events) e.clear_clusterdetails();
    return events;
  }

 protected:
  SharedDataHolder& holder_;
  Seconds period_;
  ApiClients clients_;
  CallLimits limits_;
  std::string operation_;
};

class ClusterRetriever : public AbstractDataRetriever {
 public:
  ClusterRetriever(SharedDataHolder& holder, ApiClients clients, CallLimits limits);
  // Stores the last listed cluster of the configured type; throws when there is none.
  void retrieve_data() override;
};

// Health checks of every service of the cluster.
class ServicesRetriever : public AbstractDataRetriever {
 public:
  ServicesRetriever(SharedDataHolder& holder, ApiClients clients, CallLimits limits);
  void retrieve_data() override;

 private:
  EventOutputs outputs_;
};

// The names of the metrics that have readings, per service.
class AvailableMetricsRetriever : public AbstractDataRetriever {
 public:
  AvailableMetricsRetriever(SharedDataHolder& holder, ApiClients clients, CallLimits limits);
  void retrieve_data() override;
};

// The latest value of each configured metric that has readings.
class MetricsRetriever : public AbstractDataRetriever {
 public:
  MetricsRetriever(SharedDataHolder& holder, ApiClients clients, CallLimits limits);
  void retrieve_data() override;

 private:
  EventOutputs outputs_;
};

// "2021-03-04T05:06:07.000Z" -> 1614834367: a UTC time with a fraction of one to six digits,
// the fraction dropped. Throws std::invalid_argument for any other form.
long long point_time_seconds(const std::string& text);

// The metrics query of one service.
std::string metrics_query(const std::vector<std::string>& metric_names, const std::string& service_name);

// The time `seconds_ago` before now on the local clock, without a zone.
rest::DateTime local_date_time(long long seconds_ago = 0);

}  // namespace vela::metricscollector
