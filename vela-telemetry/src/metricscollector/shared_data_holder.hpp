#pragma once
// The state the retrievers share. Each slot has one writer and is replaced whole under the
// lock, never changed in place; a reader takes a snapshot (a shared pointer) and keeps using it
// however the slot changes meanwhile.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metricscollector/config.hpp"
#include "qm_client/models.hpp"

namespace vela::metricscollector {

using MetricNames = std::map<std::string, std::vector<std::string>>;

class SharedDataHolder {
 public:
  explicit SharedDataHolder(std::shared_ptr<const MetricsCollectorConfig> configuration);

  const MetricsCollectorConfig& configuration() const { return *configuration_; }
  // Built once from globalFields.
  const nodestatus::telemetry::ClusterDetails& cluster_details() const { return configuration_->cluster_details; }
  // Configured metric names by service name; a later entry of a name replaces an earlier one.
  const MetricNames& service_metrics_from_configuration() const { return service_metrics_; }

  std::shared_ptr<const qm_client::ApiCluster> cluster() const { return load(cluster_); }
  void set_cluster(qm_client::ApiCluster cluster) { store(cluster_, std::move(cluster)); }

  std::shared_ptr<const std::vector<qm_client::ApiService>> services() const { return load(services_); }
  void set_services(std::vector<qm_client::ApiService> services) { store(services_, std::move(services)); }

  std::shared_ptr<const MetricNames> available_metrics() const { return load(available_metrics_); }
  void set_available_metrics(MetricNames names) { store(available_metrics_, std::move(names)); }

 private:
  template <class T>
  std::shared_ptr<const T> load(const std::shared_ptr<const T>& slot) const {
    std::lock_guard lock(mutex_);
    return slot;
  }
  template <class T>
  void store(std::shared_ptr<const T>& slot, T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    slot = std::move(fresh);
  }

  std::shared_ptr<const MetricsCollectorConfig> configuration_;
  MetricNames service_metrics_;
  mutable std::mutex mutex_;
  std::shared_ptr<const qm_client::ApiCluster> cluster_;
  std::shared_ptr<const std::vector<qm_client::ApiService>> services_;
  std::shared_ptr<const MetricNames> available_metrics_;
};

}  // namespace vela::metricscollector
