#include "doctor/fluentd.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void fluentd_status(const FluentdStatusOptions&) { utils::not_available("doctor fluentd status"); }

void fluentd_doctor(const FluentdDoctorOptions&) { utils::not_available("doctor fluentd doctor"); }

}  // namespace vela::doctor
