#pragma once
// Turns a YAML document into plain values. Scalar types are decided here from the raw text and
// its tag (the YAML core schema), so that 1 stays an integer, 1.0 a float and "1" a string.
#include <yaml-cpp/yaml.h>

#include <string>

#include "models/error.hpp"
#include "models/models.hpp"

namespace gleanix::models {

// The value of one scalar: `tag` is yaml-cpp's tag ("?" plain, "!" quoted or block, or a
// resolved tag such as "tag:yaml.org,2002:int").
Result<Value> ResolveScalar(const std::string& text, const std::string& tag);

// The whole node tree as values. Mapping keys must be scalars; their text is the member name.
Result<Value> ToValue(const YAML::Node& node);

// Parses YAML text into the document root; the error is the YAML parser's text.
Result<GleanixConfig> ParseGleanixConfig(const std::string& text);

}  // namespace gleanix::models
