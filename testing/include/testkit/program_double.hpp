#pragma once
// A stand-in for an external program (salt, systemctl, ipa, kinit, tcpdump, ...): an executable
// script that records every call (arguments, environment, standard input) and answers from a
// table. Put its folder first on PATH, or bind its file over the real program's fixed path in a
// private mount namespace (bind_over()).
//
// The script runs on /usr/bin/python3, so that interpreter must stay visible to the program under
// test. It reads its standard input to the end before it answers: give it input, or close it.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct ProgramAnswer {
  std::string standard_output;
  std::string standard_error;
  int exit_status = 0;
  std::chrono::milliseconds delay{0};  // waits this long before answering
};

struct ProgramCall {
  std::vector<std::string> argv;                   // as received, argv[0] included
  std::map<std::string, std::string> environment;  // as received
  std::string standard_input;
  std::filesystem::path working_directory;
};

class ProgramDouble {
 public:
  // Writes the executable `folder`/`name` (the folder is created when missing). Until answers are
  // added, every call exits 127 with "<name> double: no answer for: <arguments>" on standard error.
  ProgramDouble(const std::filesystem::path& folder, const std::string& name);

  // Answers calls whose arguments (without argv[0]) are exactly `args`; the first match wins.
  ProgramDouble& on(const std::vector<std::string>& args, const ProgramAnswer& answer);
  // Answers every call that no entry of the table matches.
  ProgramDouble& otherwise(const ProgramAnswer& answer);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }
  // "<folder>:<PATH of this process>", for a PATH that finds the double first.
  std::string path_with_double_first() const;
  // A bind of the double over `fixed_path`, for MountPlan::binds.
  std::pair<std::filesystem::path, std::filesystem::path> bind_over(const std::filesystem::path& fixed_path) const;

  // Every call so far, oldest first.
  std::vector<ProgramCall> calls() const;

 private:
  void write_table() const;

  std::filesystem::path folder_, path_, table_, calls_;
  std::string name_;
  std::vector<std::pair<std::vector<std::string>, ProgramAnswer>> table_entries_;
  std::optional<ProgramAnswer> default_answer_;
};

}  // namespace testkit
