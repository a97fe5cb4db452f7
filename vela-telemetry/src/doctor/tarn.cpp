#include "doctor/tarn.hpp"

#include "utils/not_available.hpp"

namespace vela::doctor {

void tarn_list_commands(const TarnListCommandsOptions&) { utils::not_available("doctor tarn list-commands"); }

void tarn_describe_command(const TarnDescribeCommandOptions&) { utils::not_available("doctor tarn describe-command"); }

}  // namespace vela::doctor
