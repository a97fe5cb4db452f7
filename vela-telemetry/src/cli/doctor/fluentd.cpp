// `doctor fluentd`: the logging agent's status and repair.
#include "doctor/fluentd.hpp"

#include <stdexcept>
#include <string>

#include "cli/doctor/groups.hpp"

namespace vela::cli {

// Builds two commands, status and doctor. Each has its own options struct held by a shared
// pointer, and the action lambda keeps a copy of that pointer, so the fields the options were
// bound to outlive this function.
void add_doctor_fluentd(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "fluentd", "Logging agent (fluentd) diagnostics");
  {
    auto o = std::make_shared<vela::doctor::FluentdStatusOptions>();
    Command cmd = tree.command(group, "status", "Analyze fluentd processes");
    cmd.flag("--metering,-m", o->metering, "Force to use metering");
    cmd.format(o->format);
    // The short alias for the URL option is chosen per command: -u here, -d in the network
    // commands.
    cmd.ingestra_url(o->ingestra_url, "-u");
    cmd.ingestra_s3_url(o->ingestra_s3_url);
    cmd.action([o] { vela::doctor::fluentd_status(*o); });
  }
  {
    auto o = std::make_shared<vela::doctor::FluentdDoctorOptions>();
    Command cmd = tree.command(group, "doctor", "Trroubleshoot and fix fluentd agents (by salt)");
    cmd.flag("--metering,-m", o->metering, "Force to use metering");
    // The check returns an empty string to accept the value and the error text to reject it, as
    // CLI11 check functions do. For -l 0, std::stoi gives 0, which fails the > 0 test. For -l abc,
    // or a number too large for int, stoi throws and the catch falls through to the same message.
    cmd.integer("--metering-buffer-limit,-l", o->metering_buffer_limit_mb,
                "Limit of the metering buffers in MB. (trigger restart on limit)", 10)
        ->check([](const std::string& value) -> std::string {
          // A limit of 0 or below would restart the agent on every run.
          try {
            if (std::stoi(value) > 0) return "";
          } catch (const std::exception&) {
          }
          return "the limit must be a whole number above 0, got '" + value + "'";
        });
    cmd.ingestra_url(o->ingestra_url, "-u");
    cmd.ingestra_s3_url(o->ingestra_s3_url);
    cmd.action([o] { vela::doctor::fluentd_doctor(*o); });
  }
}

}  // namespace vela::cli
