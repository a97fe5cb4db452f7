/*
 * Keeps the process-wide logger in a function-local shared pointer, starting as a Logger built on
 * nullptr.
 */
#include "processor/log.hpp"

#include <atomic>

namespace gleanix::processor {

namespace {
std::shared_ptr<logging::Logger>& slot() {
  static std::shared_ptr<logging::Logger> logger = std::make_shared<logging::Logger>(nullptr);
  return logger;
}
}  // namespace

logging::Logger& Log() { return *slot(); }

void SetLogger(std::shared_ptr<logging::Logger> logger) {
  // A null argument restores a fresh Logger(nullptr), so Log() always has an object to return.
  slot() = logger ? std::move(logger) : std::make_shared<logging::Logger>(nullptr);
}

}  // namespace gleanix::processor
