/*
 * Builds "op path: reason" from strerror, lowering only the reason's first letter so it reads
 * mid-sentence.
 */
#include "models/error.hpp"

#include <cctype>
#include <cstring>

namespace gleanix::models {

std::string SystemErrorText(const std::string& op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return op + " " + path + ": " + reason;
}

}  // namespace gleanix::models
