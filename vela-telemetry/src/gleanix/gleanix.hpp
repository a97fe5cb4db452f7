#pragma once
// `vela-telemetry gleanix collect`: hands the run to the native collector when it is installed,
// otherwise (or when a log forwarder is configured) collects in-process.
#include <optional>
#include <string>

namespace vela::gleanix {

// Configuration path, requested labels joined by "," (or nothing), and the time window in
// milliseconds since the Unix epoch. Ends the process through utils::ExitRequest when the
// native program ran or the disk check failed; throws on configuration errors. A dry run is
// the native collector's (it checks and prints the plan, writing nothing); where the collection
// would run in-process instead, it is refused with an error.
void run(const std::string& config_path, const std::optional<std::string>& labels,
         std::optional<double> start_time, std::optional<double> end_time, bool dry_run = false);

}  // namespace vela::gleanix
