#include "nodestatus/reports/salt_report.hpp"

#include <stdexcept>

namespace vela::nodestatus {

std::optional<telemetry::SaltHealthReport> generate_salt_service_ping_healthcheck(const std::filesystem::path&, bool,
                                                                                  bool) {
  throw std::runtime_error("the Salt health report is not built yet");
}

}  // namespace vela::nodestatus
