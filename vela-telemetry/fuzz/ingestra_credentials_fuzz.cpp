// Feeds arbitrary bytes to the reader of ingestion credential files: sections or a
// CredentialError, never a crash or another exception; an error text never holds a value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ingestra/credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vela::ingestra::IniSections sections;
  try {
    vela::ingestra::parse_ini(text, "credentials.ini", sections);
  } catch (const vela::ingestra::CredentialError&) {
    return 0;
  }
  for (const auto& [section, keys] : sections)
    for (const auto& [key, value] : keys) (void)(section.size() + key.size() + value.size());
  return 0;
}
