#include "doctor/commands.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void commands_create(const CommandsCreateOptions&) { utils::not_available("doctor commands create"); }

}  // namespace vela::doctor
