/*
 * Runs a DoctorService in "json" mode over the comma-separated names and returns the text it
 * collects.
 */
#include "nodestatus/reports/local_master.hpp"

#include "doctor/service.hpp"

namespace vela::nodestatus {

std::string local_master_services_json(const std::string& names) {
  doctor::DoctorService service("json");
  return service.collect(names);
}

}  // namespace vela::nodestatus
