#include "ingestra/extra_headers.hpp"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "utils/logging.hpp"

namespace vela::ingestra {
namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

std::optional<ExtraHeaders> read_extra_headers(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  YAML::Node root;
  try {
    root = YAML::LoadFile(file.string());
  } catch (const YAML::Exception& e) {
    throw ExtraHeadersError(fmt::format("Cannot read extra headers file {}: {}", file.string(), e.what()));
  }
  if (!root.IsMap()) return std::nullopt;
  const utils::Logger logger("ingestra.put_record");
  ExtraHeaders headers;
  for (const auto& entry : root) {
    // Scalars are taken as written: "1.0" stays 1.0, "yes" stays yes.
    const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    if (name.empty() || !entry.second.IsScalar()) {
      logger.warning(fmt::format("Extra header '{}' in {} has no text value; it is not sent.", name,
                                 file.string()));
      continue;
    }
    headers.emplace_back(name, entry.second.Scalar());
  }
  return headers;
}

std::string fill_placeholders(std::string value, const std::string& file_name, const std::string& hostname,
                              std::size_t part, std::size_t total) {
  replace_all(value, "$filename", file_name);
  replace_all(value, "$hostname", hostname);
  replace_all(value, "$filePartNum", std::to_string(part));
  replace_all(value, "$fileTotalNum", std::to_string(total));
  return value;
}

}  // namespace vela::ingestra
