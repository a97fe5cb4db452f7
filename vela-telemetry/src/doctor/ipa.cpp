#include "doctor/ipa.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void ipa_status(const IpaStatusOptions&) { utils::not_available("doctor ipa status"); }

}  // namespace vela::doctor
