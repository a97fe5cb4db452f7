#pragma once
// Ingestion credential files: INI text whose sections are profiles. Several files may be read in
// order; a later file's key replaces an earlier one's in the same section. Key names are
// case-insensitive, values are taken as written (a PEM key may continue on indented lines).
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vela::ingestra {

inline constexpr const char* DEFAULT_PROFILE = "default";
inline constexpr const char* FALLBACK_PROFILE = "ingestra";
inline constexpr const char* DEFAULT_ACCESS_KEY_FIELD = "vela_access_key_id";
inline constexpr const char* DEFAULT_PRIVATE_KEY_FIELD = "vela_private_key";
inline constexpr const char* DEFAULT_KEY_ALGORITHM = "Ed25519";

// A credential file that cannot be used. The text names files, sections and keys, never values.
class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sections to (lower-cased key to value), merged over every file read.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Reads the files in order; missing files are skipped. Throws CredentialError on malformed text.
IniSections read_ini_files(const std::vector<std::filesystem::path>& files);
// Parses one INI text; `origin` names it in error messages.
void parse_ini(const std::string& text, const std::string& origin, IniSections& into);

struct Credentials {
  std::string access_key_id;
  std::string private_key;
  std::string key_algorithm;
  bool uses_ecdsa() const;  // any algorithm text containing "ecdsa" in any case
};

// The chosen profile's section (or "ingestra"), keys looked up in order of preference.
Credentials read_credentials(const std::vector<std::filesystem::path>& files,
                             const std::string& profile = DEFAULT_PROFILE,
                             const std::string& access_key_field = DEFAULT_ACCESS_KEY_FIELD,
                             const std::string& private_key_field = DEFAULT_PRIVATE_KEY_FIELD);

}  // namespace vela::ingestra
