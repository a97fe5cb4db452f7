/*
 * Reads INI credential files into one section map and picks a profile's access key id, private key
 * and key algorithm from it. read_credentials calls read_ini_files, which passes each present
 * file's text to parse_ini with the same IniSections. A later file therefore overwrites an earlier
 * file's key in the same section, and other keys survive. Lookups use the chosen profile's
 * section, or the FALLBACK_PROFILE section when the profile is absent, and check DEFAULT for each
 * candidate key name. Errors are CredentialError and name files, sections and keys only.
 */
#include "ingestra/credentials.hpp"

#include <sstream>

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/text_file.hpp"

namespace vela::ingestra {
namespace {

// Keys of this section apply to every section that lacks them.
constexpr const char* kDefaultsSection = "DEFAULT";

// Spaces and tabs count as one column each, so "\tk" and " k" have the same indent; parse_ini
// compares these counts to tell continuation lines from new keys.
std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Tries each key in the section and then in DEFAULT before moving to the next key, so a DEFAULT
// value for a preferred key beats the section's value for a later key. Example: keys {a, b}, the
// section has only b and DEFAULT has a, so the result is DEFAULT's a. Keys are lower-cased to
// match what parse_ini stores.
std::optional<std::string> lookup(const IniSections& sections, const std::string& section,
                                  const std::vector<std::string>& keys) {
  auto sec = sections.find(section);
  auto defaults = sections.find(kDefaultsSection);
  for (const auto& key : keys) {
    const std::string k = utils::to_lower(key);
    if (sec != sections.end())
      if (auto it = sec->second.find(k); it != sec->second.end()) return it->second;
    if (defaults != sections.end())
      if (auto it = defaults->second.find(k); it != defaults->second.end()) return it->second;
  }
  return std::nullopt;
}

// Joins the paths with ", " for error messages; an empty list gives an empty string.
std::string file_list(const std::vector<std::filesystem::path>& files) {
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : ", ") + f.string();
  return out;
}

}  // namespace

// Case-insensitive substring match, so "ECDSA-P256" and "ecdsa" both select ECDSA; anything else,
// including the Ed25519 default and an empty text, does not.
bool Credentials::uses_ecdsa() const { return utils::to_lower(key_algorithm).find("ecdsa") != std::string::npos; }

// Each line is handled in this order: blank or comment, continuation, [section] header, key =
// value pair. `value` points into the inner map of `into`, and std::map keeps references valid
// across later insertions, so the pointer survives new keys and sections.
void parse_ini(const std::string& text, const std::string& origin, IniSections& into) {
  std::istringstream in(text);
  std::string line;
  std::string section;
  bool in_section = false;
  std::string* value = nullptr;  // the value that indented lines continue
  // Indent of the key line that set `value`; continuation lines must be indented deeper than this.
  std::size_t key_indent = 0;
  // Counted from 1, for error messages only.
  int number = 0;
  auto fail = [&](const char* what) {
    // Never quote the line: it may be part of a private key.
    throw CredentialError(fmt::format("Credential file {}, line {}: {}", origin, number, what));
  };
  while (std::getline(in, line)) {
    ++number;
    // Drops one trailing carriage return so CRLF files parse like LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string stripped = utils::trim(line);
    if (stripped.empty() || stripped.front() == '#' || stripped.front() == ';') {
      // A blank or comment line ends the running value, so an indented line after it is parsed as
      // a new key and fails if it has no separator.
      value = nullptr;
      continue;
    }
    const std::size_t indent = indent_of(line);
    // A deeper-indented line is appended, trimmed, after a newline. For example `k = a` at indent
    // 0 followed by `  b` gives "a\nb". A line at the same or a smaller indent starts over.
    if (value != nullptr && indent > key_indent) {
      *value += "\n" + stripped;
      continue;
    }
    value = nullptr;
    if (stripped.front() == '[') {
      auto close = stripped.rfind(']');
      // rfind takes the last ']', and close < 2 rejects "[]", so a name needs at least one
      // character; text after the last ']' is ignored. Section names keep their case, so [Default]
      // and [DEFAULT] are different sections.
      if (close == std::string::npos || close < 2) fail("section header without a name or closing bracket");
      section = stripped.substr(1, close - 1);
      in_section = true;
      // Creates the section even when it stays empty, so a bare header still satisfies
      // read_credentials' contains check.
      into[section];
      continue;
    }
    if (!in_section) fail("key outside of any [section]");
    auto sep = stripped.find_first_of("=:");
    if (sep == std::string::npos) fail("line is neither a [section], a key = value pair nor a continuation");
    std::string key = utils::to_lower(utils::trim(stripped.substr(0, sep)));
    if (key.empty()) fail("key without a name");
    // A repeated key, in the same file or a later one, replaces the earlier value.
    std::string& slot = into[section][key];
    slot = utils::trim(stripped.substr(sep + 1));
    // Remembered so that deeper-indented lines which follow extend this value.
    value = &slot;
    key_indent = indent;
  }
}

// The shared map does the merging inside parse_ini; read errors from the file helper are rethrown
// as CredentialError with the same message.
IniSections read_ini_files(const std::vector<std::filesystem::path>& files) {
  IniSections sections;
  for (const auto& file : files) {
    std::optional<std::string> text;
    try {
      text = utils::read_text_file_if_present(file, "credential file");  // a missing file is skipped
    } catch (const utils::TextFileError& e) {
      throw CredentialError(e.what());
    }
    // The file path becomes the origin named in parse errors.
    if (text) parse_ini(*text, file.string(), sections);
  }
  return sections;
}

Credentials read_credentials(const std::vector<std::filesystem::path>& files, const std::string& profile,
                             const std::string& access_key_field, const std::string& private_key_field) {
  const IniSections sections = read_ini_files(files);
  std::string section = profile;
  // The fallback section is used whole when the profile section is absent; keys are never mixed
  // from the two.
  if (!sections.contains(section)) section = FALLBACK_PROFILE;
  if (!sections.contains(section))
    throw CredentialError(fmt::format("No section [{}] or [{}] in credential file(s): {}", profile,
                                      FALLBACK_PROFILE, file_list(files)));

  Credentials c;
  // The caller's field name is tried first, then fixed alternatives, each also checked in DEFAULT
  // by lookup.
  auto key_id = lookup(sections, section,
                       {access_key_field, "ingestra_access_key_id", "vela_access_key_id", "pelion_access_key_id"});
  auto private_key = lookup(sections, section,
                            {private_key_field, "ingestra_access_secret_key", "vela_private_key", "pelion_private_key"});
  // The algorithm has no caller-chosen field, only the fixed names.
  auto algorithm = lookup(sections, section, {"ingestra_access_secret_key_algo", "vela_access_secret_key_algo",
                                              "pelion_access_secret_key_algo"});
  // An empty value counts as missing, so a key written as `k =` fails here.
  if (!key_id || key_id->empty())
    throw CredentialError(fmt::format("No access key id ({}) in section [{}] of credential file(s): {}",
                                      access_key_field, section, file_list(files)));
  if (!private_key || private_key->empty())
    throw CredentialError(fmt::format("No private key ({}) in section [{}] of credential file(s): {}",
                                      private_key_field, section, file_list(files)));
  c.access_key_id = *key_id;
  c.private_key = *private_key;
  // Only a missing algorithm key takes the default; a value written empty stays empty, and
  // uses_ecdsa treats it as not ECDSA.
  c.key_algorithm = algorithm.value_or(DEFAULT_KEY_ALGORITHM);
  return c;
}

}  // namespace vela::ingestra
