#pragma once
// The extra-headers file of `ingestra upload`: a YAML mapping from header name to a value
// template with the placeholders $filename, $hostname, $filePartNum and $fileTotalNum.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vela::ingestra {

class ExtraHeadersError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Name and template, in file order.
using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

// None when the file does not exist, is empty or is not a mapping. Entries without a scalar
// value (null, lists, maps) are left out with a warning. Throws ExtraHeadersError on bad YAML.
std::optional<ExtraHeaders> read_extra_headers(const std::filesystem::path& file);

// The template with its placeholders filled, in the order $filename, $hostname, $filePartNum,
// $fileTotalNum.
std::string fill_placeholders(std::string value, const std::string& file_name, const std::string& hostname,
                              std::size_t part, std::size_t total);

}  // namespace vela::ingestra
