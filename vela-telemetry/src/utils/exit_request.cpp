/*
 * Logs the message as an error, then throws ExitRequest carrying the code.
 */
#include "utils/exit_request.hpp"

#include "utils/logging.hpp"

namespace vela::utils {

void exit_with_error(const Logger& logger, std::string_view message, int code) {
  logger.error(message);
  throw ExitRequest{code};
}

}  // namespace vela::utils
