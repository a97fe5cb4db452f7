#include "doctor/metering.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void metering_status(const MeteringStatusOptions&) { utils::not_available("doctor metering status"); }

void metering_salt_healthcheck(const MeteringSaltHealthcheckOptions&) {
  utils::not_available("doctor metering salt-healthcheck");
}

void metering_process_all(const MeteringProcessAllOptions&) { utils::not_available("doctor metering process-all"); }

void metering_reprocess(const MeteringReprocessOptions&) { utils::not_available("doctor metering reprocess"); }

}  // namespace vela::doctor
