#include "doctor/service.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void service_status(const ServiceStatusOptions&) { utils::not_available("doctor service status"); }

void service_systemd(const ServiceSystemdOptions&) { utils::not_available("doctor service systemd"); }

}  // namespace vela::doctor
