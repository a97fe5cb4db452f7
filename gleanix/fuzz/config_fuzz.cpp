// Feeds arbitrary bytes to the configuration loader: every input must end in a configuration or
// an error value, never a crash, a hang or an exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "models/models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto config = gleanix::models::ParseCollectorConfigText(text, "/srv/conf/app/collector.yaml", "/opt/app/bin");
  if (config.ok()) {
    // Touch what the run reads first, so half-built records would show up here.
    for (const auto& rule : config.value().Rules) {
      if (rule.Regex == nullptr) __builtin_trap();
    }
    (void)config.value().AdditionalWorkspaceMetadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
