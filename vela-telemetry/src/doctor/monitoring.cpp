#include "doctor/monitoring.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void monitoring_status(const MonitoringStatusOptions&) { utils::not_available("doctor monitoring status"); }

}  // namespace vela::doctor
