/*
 * Creates program doubles for salt, salt-call and salt-key in the bin folder of a named folder
 * under an absolute opt root, plus a mount plan that binds that root over /opt. It also gives two
 * canned answers: one that only waits, and one with fixed bytes and a chosen exit status.
 */
#include "testkit/salt_double.hpp"

namespace testkit {

namespace fs = std::filesystem;

// folder_ is built from opt_root_, and the doubles from folder_, so these members must be declared
// in that order for each initializer to see an already set value.
SaltDouble::SaltDouble(const fs::path& opt_root, const std::string& folder_name)
    : opt_root_(fs::absolute(opt_root)),
      folder_(opt_root_ / folder_name),
      folder_name_(folder_name),
      salt_(folder_ / "bin", "salt"),
      salt_call_(folder_ / "bin", "salt-call"),
      salt_key_(folder_ / "bin", "salt-key") {}

MountPlan SaltDouble::mount_plan() const {
  MountPlan plan;
  plan.binds.emplace_back(opt_root_, "/opt");
  return plan;
}

// Only the delay is set, to one hour, and the other fields keep their defaults.
ProgramAnswer SaltDouble::hang() {
  ProgramAnswer answer;
  answer.delay = std::chrono::hours(1);
  return answer;
}

ProgramAnswer SaltDouble::garbage(int exit_status) {
  using namespace std::string_literals;
  ProgramAnswer answer;
  answer.standard_output = "\xff\xfe\x00node1:\x1b[31m\r\n\t\xc3(\x00True"s;
  answer.standard_error = "\x80\x81";
  answer.exit_status = exit_status;
  return answer;
}

}  // namespace testkit
