#pragma once
// The layout of the workspace metadata files: members in sorted key order, four spaces of
// indentation, ": " after keys, non-ASCII text as \u escapes, no newline at the end.
#include <string>

#include "gleanix/config.hpp"

namespace vela::gleanix {

std::string metadata_json(const Value& document);

}  // namespace vela::gleanix
