// `doctor ipa`: identity management host and DNS details.
#include "doctor/ipa.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

void add_doctor_ipa(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "ipa", "IPA related operations");
  auto o = std::make_shared<vela::doctor::IpaStatusOptions>();
  Command cmd = tree.command(group, "status", "IPA related host/DNS details");
  cmd.format(o->format);
  cmd.action([o] { vela::doctor::ipa_status(*o); });
}

}  // namespace vela::cli
