#pragma once
// `vela-telemetry gleanix collect`: hands the run to the native collector when it is installed,
// otherwise (or when a log forwarder is configured) collects in-process.
#include <optional>
#include <string>

namespace vela::gleanix {

// Configuration path, requested labels joined by "," (or nothing), and the time window in
// milliseconds since the Unix epoch. Ends the process through utils::ExitRequest when the
// native program ran or the disk check failed; throws on configuration errors.
void run(const std::string& config_path, const std::optional<std::string>& labels,
         std::optional<double> start_time, std::optional<double> end_time);

}  // namespace vela::gleanix
