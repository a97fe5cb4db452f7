/*
 * Ignores every argument, logs that ORBIS operations are unsupported, then throws
 * utils::ExitRequest with status 1 to end the program.
 */
#include "orbis/upload.hpp"

#include "utils/exit_request.hpp"
#include "utils/logging.hpp"

namespace vela::orbis {

void upload(const std::optional<std::string>&, const std::optional<std::string>&, const HubSettings&) {
  utils::Logger("orbis.upload").error("ORBIS operations are not supported yet.");
  throw utils::ExitRequest{1};
}

}  // namespace vela::orbis
