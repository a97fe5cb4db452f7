// `doctor network`: reachability checks and the firewall address list.
#include <string>
#include <vector>

#include "cli/doctor/groups.hpp"
#include "doctor/network.hpp"

namespace vela::cli {
namespace {

// The accepted values of --cloud-provider for both network commands; nodestatus collect spells out
// the same three inline.
const std::vector<std::string> CLOUD_PROVIDERS = {"AWS", "AZURE", "GCP"};

// Shared by status and addresses, so both declare the flag with the same name, help and choices.
// The returned option lets a caller add further settings.
CLI::Option* cloud_provider(Command& cmd, std::optional<std::string>& into) {
  return cmd.option("--cloud-provider,-c", into, "Cloud provider for the running (local) instance.",
                    {.choices = CLOUD_PROVIDERS});
}

}  // namespace

// Status and addresses take mostly the same options: format, the Ingestra URLs with short alias
// -d, cloud provider and pretty print. Only status adds the neighbour options.
void add_doctor_network(CommandTree& tree, CLI::App& doctor) {
  CLI::App& group = tree.group(doctor, "network", "Analyze network on VELA host");
  {
    auto o = std::make_shared<vela::doctor::NetworkStatusOptions>();
    Command cmd = tree.command(group, "status", "Summary of available network interfaces, Dns resolves, TETHRA info");
    cmd.format(o->format);
    // The deprecated skip flag is still declared beside --scan-neighbours, so both reach the
    // options struct and the module settles how they combine.
    cmd.flag("--skip-scan-neighbours,-s", o->skip_scan_neighbours, "Skip scanning the neighbours. DEPRECATED");
    cmd.option("--scan-neighbours", o->scan_neighbours, "Force ARP scanning of the neighbours.");
    cmd.flag("--include-neighbours,-i", o->include_neighbours, "Include neighbours in the results (for JSON format).");
    cmd.ingestra_url(o->ingestra_url, "-d");
    cmd.ingestra_s3_url(o->ingestra_s3_url);
    cloud_provider(cmd, o->cloud_provider);
    cmd.pretty_print(o->pretty);
    cmd.action([o] { vela::doctor::network_status_main(*o); });
  }
  {
    auto o = std::make_shared<vela::doctor::NetworkAddressesOptions>();
    Command cmd = tree.command(group, "addresses", "Get the addresses that needs to be checked");
    cmd.format(o->format);
    cmd.ingestra_url(o->ingestra_url, "-d");
    cmd.ingestra_s3_url(o->ingestra_s3_url);
    cloud_provider(cmd, o->cloud_provider);
    cmd.pretty_print(o->pretty);
    cmd.action([o] { vela::doctor::get_addresses(*o); });
  }
}

}  // namespace vela::cli
