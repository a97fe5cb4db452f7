#pragma once
// A YAML document as plain JSON-ready data, typed by the YAML core schema: plain scalars become
// null, booleans, integers or floats by their text; quoted and block scalars stay text (so "1"
// in quotes is a text, 1 a number, 1.0 a float). Mapping keys keep their order.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace vela::utils {

// Throws std::runtime_error naming the file on a read or syntax error.
nlohmann::ordered_json load_yaml_file_as_json(const std::filesystem::path& path);
nlohmann::ordered_json parse_yaml_as_json(const std::string& text);

}  // namespace vela::utils
