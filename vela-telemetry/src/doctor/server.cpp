#include "doctor/server.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void server_start(const ServerOptions&) { utils::not_available("doctor server"); }

}  // namespace vela::doctor
