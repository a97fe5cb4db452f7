#pragma once
// Parcel diagnostics.
#include <optional>
#include <string>

namespace vela::doctor {

struct ParcelStatusOptions {
  std::optional<std::string> image_id;
};
void parcel_status(const ParcelStatusOptions& options);

}  // namespace vela::doctor
