#include "doctor/system.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void system_metrics(const SystemMetricsOptions&) { utils::not_available("doctor system metrics"); }

void system_process(const SystemProcessOptions&) { utils::not_available("doctor system process"); }

void system_connections(const SystemConnectionsOptions&) { utils::not_available("doctor system connections"); }

}  // namespace vela::doctor
