#pragma once
// Redacts one collected copy in place, with the built-in line-by-line engine or through the
// shipped substitution script.
#include <filesystem>
#include <string>
#include <vector>

#include "gleanix/config.hpp"

namespace vela::gleanix {

// Where the shipped substitution script lives: files/replace_strings.pl in the program's data
// folder (beside bin/ in the installed form; below the working folder otherwise).
std::filesystem::path default_substitution_script();

class FileAnonymizer {
 public:
  // `rules` is the configuration's rule list; only the rules for `label` are kept.
  FileAnonymizer(std::filesystem::path file, const Value& rules, const std::string& label, bool use_script = true,
                 std::filesystem::path script = default_substitution_script());

  // Rewrites the file (same name, same permission bits). Throws std::runtime_error for a rule
  // without "pattern" or "replacement", a rejected pattern or replacement, a file that is not
  // UTF-8 text, and a substitution script that ends with a non-zero status.
  void redact() const;

 private:
  void redact_built_in() const;
  void redact_with_script() const;

  std::filesystem::path file_;
  std::vector<Value> rules_;
  bool use_script_;
  std::filesystem::path script_;
};

}  // namespace vela::gleanix
