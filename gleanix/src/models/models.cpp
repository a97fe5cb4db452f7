#include "models/models.hpp"

namespace gleanix::models {

Result<CollectorConfig> ParseCollectorConfig(const std::string&, const std::string&) {
  return Error{"configuration loading is not available yet"};
}

}  // namespace gleanix::models
