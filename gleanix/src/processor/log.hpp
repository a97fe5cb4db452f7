#pragma once
// The process-wide logger of gleanix. main installs the program's logger once at start; until
// then (and in unit tests that install none) entries are discarded.
#include <memory>

#include "logging/logger.hpp"

namespace gleanix::processor {

// The log file name of the program, inside the log folder of logging.
inline constexpr const char* kLogFileName = "gleanix.log";

logging::Logger& Log();
// Replaces the process-wide logger; call before any worker starts.
void SetLogger(std::shared_ptr<logging::Logger> logger);

}  // namespace gleanix::processor
