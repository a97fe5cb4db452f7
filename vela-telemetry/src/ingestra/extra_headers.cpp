/*
 * Loads a YAML mapping of header names to value templates and fills in the templates' placeholders
 * for each uploaded file. read_extra_headers returns nothing for a missing or empty file. It
 * throws ExtraHeadersError for an unreadable file, bad YAML or a root that is not a mapping. It
 * keeps entries with scalar values, in file order. fill_placeholders then turns one template into
 * the text for one file.
 */
#include "ingestra/extra_headers.hpp"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "utils/logging.hpp"
#include "utils/text_file.hpp"

namespace vela::ingestra {
namespace {

// The search restarts after the inserted text, so a replacement that contains `from` is not
// expanded again. Example: replacing "$x" with "$x$x" in "$x" gives "$x$x" in one pass.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

std::optional<ExtraHeaders> read_extra_headers(const std::filesystem::path& file) {
  std::optional<std::string> text;
  YAML::Node root;
  try {
    // Both the file read and the parse sit in the try, so each kind of failure becomes
    // ExtraHeadersError.
    text = utils::read_text_file_if_present(file, "extra headers file");
    if (!text) return std::nullopt;
    root = YAML::Load(*text);
  } catch (const utils::TextFileError& e) {
    throw ExtraHeadersError(e.what());
  } catch (const YAML::Exception& e) {
    throw ExtraHeadersError(fmt::format("Cannot read extra headers file {}: {}", file.string(), e.what()));
  }
  if (!root || root.IsNull()) return std::nullopt;  // an empty file: no extra headers
  // Anything but a mapping is a file of another kind, not a list of headers to leave out.
  if (!root.IsMap())
    throw ExtraHeadersError(fmt::format("Cannot read extra headers file {}: it is not a mapping of header "
                                        "names to values",
                                        file.string()));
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

// Steps run in sequence over the growing text, so substituted text is searched by later steps. A
// file name containing "$hostname" gets the host name put in its place. part and total go in as
// decimal text; 3 and 10 give "3" and "10".
std::string fill_placeholders(std::string value, const std::string& file_name, const std::string& hostname,
                              std::size_t part, std::size_t total) {
  replace_all(value, "$filename", file_name);
  replace_all(value, "$hostname", hostname);
  replace_all(value, "$filePartNum", std::to_string(part));
  replace_all(value, "$fileTotalNum", std::to_string(total));
  return value;
}

}  // namespace vela::ingestra
