#include "doctor/salt.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void salt_ping(const SaltPingOptions&) { utils::not_available("doctor salt ping"); }

}  // namespace vela::doctor
