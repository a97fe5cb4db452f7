#pragma once
// A stand-in Salt installation with a cluster of fake minions, for the health reports. bin/salt
// records its arguments and, like Salt, runs a cmd.run line under /bin/sh -c once per minion
// (so the quoting of the line meets a real shell), with a minion's own `vela-doctor` first on
// PATH; that program records its arguments and prints the minion's answer. test.ping answers per
// minion. The answers go to --out-file as Salt writes them: one JSON object per line. bin/salt-key
// writes its key lists the same way. The installation sits in `root`/opt/salt_3000.8; mount_plan()
// lays it over /opt in a private mount namespace.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/mount_ns.hpp"
#include "testkit/temp_dir.hpp"

namespace salttest {

using Json = nlohmann::ordered_json;

struct FakeMinion {
  std::string name;
  // What its `vela-doctor` prints; none: the minion runs the real one (the built program).
  std::optional<std::string> doctor_output = std::string("{}");
  // Put straight into the Salt output instead of the command's output (a notice such as
  // "Minion did not return. [No response]").
  std::optional<Json> salt_value;
  Json ping = true;
};

struct SaltRun {
  int exit_status = 0;
  bool write_file = true;
  std::vector<std::string> extra_lines;  // raw lines appended to the output file
  double delay_seconds = 0;
  std::string standard_error;
};

class SaltClusterDouble {
 public:
  explicit SaltClusterDouble(const std::vector<FakeMinion>& minions);

  void set_minions(const std::vector<FakeMinion>& minions);
  void set_run(const SaltRun& run);
  void set_keys(const Json& listing);  // what salt-key -L answers
  // Makes bin/salt and bin/salt-key disappear (a master without Salt).
  void remove_tools();

  // Argument lists the tools received, oldest first ("salt" or "salt-key" as the first element).
  std::vector<std::vector<std::string>> calls() const;
  // Argument lists a minion's vela-doctor received.
  std::vector<std::vector<std::string>> doctor_calls(const std::string& minion) const;

  testkit::MountPlan mount_plan() const;
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  void write_cluster_file() const;

  testkit::TempDir dir_{"salt-cluster"};
  std::filesystem::path salt_folder_;
  std::vector<FakeMinion> minions_;
  SaltRun run_;
  Json keys_ = Json::object();
};

}  // namespace salttest
