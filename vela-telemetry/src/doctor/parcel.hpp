#pragma once
// Parcel diagnostics: can this node download the parcels its image refers to?
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "doctor/constants.hpp"

namespace vela::doctor {

struct ParcelStatusOptions {
  std::optional<std::string> image_id;  // none: DEFAULT_IMAGE_ID
  std::string catalog_url = IMAGE_CATALOG_URL;
  std::chrono::milliseconds catalog_connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds catalog_timeout{std::chrono::seconds(120)};
  // Published catalogs are a few MB; anything far larger is not a catalog.
  std::uint64_t catalog_max_bytes = 64ull << 20;
  std::chrono::milliseconds parcel_timeout{std::chrono::seconds(10)};  // connect and answer, per parcel
};
// Logs one framed table per kind of parcel with its URLs and "[OK]"/"[NOK]". A catalog that
// cannot be downloaded or read ends the command with status 1.
void parcel_status(const ParcelStatusOptions& options);

}  // namespace vela::doctor
