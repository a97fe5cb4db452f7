/*
 * Copies each configured service's metric names into a name-keyed map; a repeated service name
 * keeps the last entry's list.
 */
#include "metricscollector/shared_data_holder.hpp"

namespace vela::metricscollector {

SharedDataHolder::SharedDataHolder(std::shared_ptr<const MetricsCollectorConfig> configuration)
    : configuration_(std::move(configuration)) {
  for (const auto& service : configuration_->services) service_metrics_[service.name] = service.metrics;
}

}  // namespace vela::metricscollector
