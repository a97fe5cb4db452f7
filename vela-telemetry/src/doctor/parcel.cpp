#include "doctor/parcel.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void parcel_status(const ParcelStatusOptions&) { utils::not_available("doctor parcel status"); }

}  // namespace vela::doctor
