#include "doctor/tethra.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void tethra_report(const TethraReportOptions&) { utils::not_available("doctor tethra report"); }

void tethra_status(const TethraStatusOptions&) { utils::not_available("doctor tethra status"); }

}  // namespace vela::doctor
