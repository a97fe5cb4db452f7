#pragma once
// A stand-in Salt installation: "bin/salt", "bin/salt-call" and "bin/salt-key" as ProgramDoubles
// in a folder named like a real installation ("salt_3000.8" by default) below a folder that the
// test binds over /opt in a private mount namespace (mount_plan()). Several installations may share
// one such folder, to see which one the program picks. Each tool records argv, environment and
// standard input, answers from its table, and can hang or print garbage (hang(), garbage()).
//
//   testkit::TempDir dir;
//   testkit::SaltDouble salt(dir / "opt");
//   salt.salt().on({"*", "test.ping"}, {.standard_output = "node1:\n    True\n"});
//   run_in_mount_ns({vela_doctor, "salt", "ping"}, salt.mount_plan());
//   salt.salt().calls();  // what the program sent
#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/mount_ns.hpp"
#include "testkit/program_double.hpp"

namespace testkit {

class SaltDouble {
 public:
  static constexpr const char* kDefaultFolderName = "salt_3000.8";

  // Creates `opt_root`/`folder_name`/bin/{salt,salt-call,salt-key}.
  explicit SaltDouble(const std::filesystem::path& opt_root, const std::string& folder_name = kDefaultFolderName);

  ProgramDouble& salt() { return salt_; }
  ProgramDouble& salt_call() { return salt_call_; }
  ProgramDouble& salt_key() { return salt_key_; }

  // The installation as the test sees it (outside the namespace), and as the program sees it
  // inside the namespace of mount_plan().
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path installed_folder() const { return std::filesystem::path("/opt") / folder_name_; }

  // `opt_root` bound over /opt (tmpfs over /opt first, so the bind needs no /opt on the machine).
  MountPlan mount_plan() const;

  // An answer that never comes within any test's patience (the tool sleeps for an hour).
  static ProgramAnswer hang();
  // Bytes no Salt tool prints: invalid UTF-8, NUL, control characters, no final line end.
  static ProgramAnswer garbage(int exit_status = 0);

 private:
  std::filesystem::path opt_root_, folder_;
  std::string folder_name_;
  ProgramDouble salt_, salt_call_, salt_key_;
};

}  // namespace testkit
