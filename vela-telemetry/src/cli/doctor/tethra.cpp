// `doctor tethra`: the connectivity agent's support report and status.
#include "doctor/tethra.hpp"
#include "cli/doctor/groups.hpp"

namespace vela::cli {

// Report gets an options struct; status takes none and passes a value-initialized one.
void add_doctor_tethra(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "tethra", "Troubleshooting TETHRA related resources");
  {
    auto o = std::make_shared<vela::doctor::TethraReportOptions>();
    Command cmd = tree.command(group, "report", "Generating a report about TETHRA troubleshooting results");
    // Defaults to TETHRA_REPORT_NAME. Per the help, the name is given without the zip extension.
    cmd.option("--output,-o", o->output, "Output report filename (destination) without compression extenison (zip)",
               {.default_value = vela::doctor::TETHRA_REPORT_NAME});
    // When set, the report skips collecting the tcp dump.
    cmd.flag("--skip-tcpdump,-s", o->skip_tcpdump, "Skip collecting tcp dump.");
    cmd.action([o] { vela::doctor::tethra_report(*o); });
  }
  tree.command(group, "status", "Check TETHRA network and service status").action([] {
    vela::doctor::tethra_status({});
  });
}

}  // namespace vela::cli
