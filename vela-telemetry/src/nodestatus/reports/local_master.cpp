#include "nodestatus/reports/local_master.hpp"

#include <stdexcept>

namespace vela::nodestatus {

std::string local_master_services_json(const std::string&) {
  throw std::runtime_error("the service check is not part of this build");
}

}  // namespace vela::nodestatus
