#include "doctor/network.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void network_status(const NetworkStatusOptions&) { utils::not_available("doctor network status"); }

void network_addresses(const NetworkAddressesOptions&) { utils::not_available("doctor network addresses"); }

}  // namespace vela::doctor
