#pragma once
// Runs an operation until it succeeds, with a fixed pause between attempts, logging each
// failure at debug level. A stop request (SIGINT, SIGTERM) ends the pause at once.
#include <chrono>
#include <functional>
#include <string>

#include "utils/logging.hpp"

namespace vela::metricscollector {

using Seconds = std::chrono::duration<double>;

// True once `func` returned; false when a stop was requested first. `logger` may be null,
// which silences the two debug lines.
bool retry(const std::function<void()>& func, Seconds delay = Seconds(10), const std::string& context = "",
           const utils::Logger* logger = nullptr);

// "30" for whole seconds, else the shortest decimal ("0.25").
std::string seconds_text(Seconds delay);

}  // namespace vela::metricscollector
