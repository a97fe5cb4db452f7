// `doctor parcel`: parcel status.
#include "doctor/parcel.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

// One command, status. Its only option, --image-id, is optional, so a call without it leaves
// image_id at its default in ParcelStatusOptions.
void add_doctor_parcel(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "parcel", "Parcel relateted diagnostic operations");
  auto o = std::make_shared<vela::doctor::ParcelStatusOptions>();
  Command cmd = tree.command(group, "status", "Get status for parcels");
  cmd.option("--image-id,-i", o->image_id, "Image UUID for checking parcels");
  cmd.action([o] { vela::doctor::parcel_status(*o); });
}

}  // namespace vela::cli
