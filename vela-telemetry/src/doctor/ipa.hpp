#pragma once
// Identity management (IPA) host and DNS details.
#include <string>

namespace vela::doctor {

struct IpaStatusOptions {
  std::string format = "table";
};
void ipa_status(const IpaStatusOptions& options);

}  // namespace vela::doctor
