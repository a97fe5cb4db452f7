/*
 * Writes the embedded shell script to a private temporary file, runs it with /bin/sh under a time
 * limit and turns its "KEY: value" output lines into a JSON result. The script prints the host
 * name, address, reversed address, reverse lookup name and identity type, then logs in to Kerberos
 * with the pillar's credentials and lists the in-addr.arpa zones, longest name first. ipa_result
 * builds the details and the zone list, and sets dns_zone_match by whether the reversed address
 * ends with the whole labels of any zone. ipa_status prints that result either as JSON or as two
 * tables.
 */
#include "doctor/ipa.hpp"

#include <unistd.h>

#include <map>
#include <vector>

#include <fmt/format.h>

#include "utils/logging.hpp"
#include "utils/private_file.hpp"
#include "utils/program_runner.hpp"
#include "utils/response_holder.hpp"
#include "utils/text.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

using Json = nlohmann::ordered_json;

// Function-local static, so the logger is built on the first call rather than at static
// initialisation.
const utils::Logger& logger() {
  static const utils::Logger instance("doctor.ipa");
  return instance;
}

// Runs as root on every node. The pillar holds the identity server's password: it lives in a
// private file for the moment it is read, then only in a shell variable that is never exported,
// and reaches kinit through printf (a builtin, so never on a command line). The Kerberos ticket
// goes to a private cache of its own, which kdestroy removes however the script ends.
constexpr std::string_view kScript = R"SH(set -e
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
SALT_FOLDER=$1

FQDN=$(hostname -f)
printf 'FQDN: %s\n' "$FQDN"
if [ "$(uname -s)" != Darwin ]; then
  IP=$(hostname -i)
  IP=${IP%% *}
  REVERSE_IP=$(printf '%s\n' "$IP" | awk -F. '{ print $4 "." $3 "." $2 "." $1 }')
  NSLOOKUP_IP=$(nslookup "$IP" 2>/dev/null | awk '/name = / { sub(/\.$/, "", $NF); print $NF; exit }')
  printf 'IP: %s\n' "$IP"
  printf 'REVERSE_IP: %s\n' "$REVERSE_IP"
  printf 'NSLOOKUP_IP: %s\n' "$NSLOOKUP_IP"
fi
case $FQDN in
  ipaserver*) IPA_TYPE=FREEIPA; PILLAR_KEY=freeipa; PRINCIPAL_KEY=admin_user ;;
  *) IPA_TYPE=QM_AGENT; PILLAR_KEY=sssd-ipa; PRINCIPAL_KEY=principal ;;
esac
printf 'IPA_TYPE: %s\n' "$IPA_TYPE"

[ -d "$SALT_FOLDER" ] || exit 1

PILLAR=
CCACHE=
cleanup() {
  kdestroy >/dev/null 2>&1 || true
  rm -f "$PILLAR" "$CCACHE"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
CCACHE=$(mktemp)
KRB5CCNAME=FILE:$CCACHE
export KRB5CCNAME

PILLAR=$(mktemp)
if ! "$SALT_FOLDER/bin/salt-call" pillar.get "$PILLAR_KEY" --out=json >"$PILLAR" 2>/dev/null; then
  rm -f "$PILLAR"
  exit 1
fi
PASSWORD=$(jq -r '.local.password // empty' "$PILLAR")
PRINCIPAL=$(jq -r --arg key "$PRINCIPAL_KEY" '.local[$key] // empty' "$PILLAR")
rm -f "$PILLAR"
printf '%s\n' "$PASSWORD" | kinit "$PRINCIPAL" >/dev/null
PASSWORD=

RAW=$(ipa dnszone-find --raw)
TAB=$(printf '\t')
ZONES=$(printf '%s\n' "$RAW" |
  awk '/idnsname:/ && /\.in-addr\.arpa\./ { v = $0; sub(/^.*idnsname:[ \t]*/, "", v); sub(/[ \t]+$/, "", v); print length(v) "\t" v }' |
  sort -s -t "$TAB" -k1,1nr | cut -f2- | sed 's/\.in-addr\.arpa\.//' | tr '\n' ' ' | sed 's/ $//')
printf 'ZONES: %s\n' "$ZONES"
)SH";

// Always returns at least one part. Empty text gives one empty string, and neighbouring separators
// give empty parts: "a..b" splits into "a", "", "b".
std::vector<std::string> split_at(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Trailing whitespace is trimmed first, so a line such as "NSLOOKUP_IP: " with nothing found
// becomes "NSLOOKUP_IP:", has no ": " and is dropped. Its key is then absent, and value_or_null
// turns that into null. A later line with the same key overwrites an earlier one.
std::map<std::string, std::string> parse_lines(std::string_view output) {
  std::map<std::string, std::string> values;
  for (const auto& raw : split_at(output, '\n')) {
    std::string_view line = raw;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    const std::size_t cut = line.find(": ");
    if (cut == std::string_view::npos) continue;
    const std::string_view value = line.substr(cut + 2);
    if (!value.empty()) values[std::string(line.substr(0, cut))] = std::string(value);
  }
  return values;
}

Json value_or_null(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? Json() : Json(found->second);
}

}  // namespace

std::string_view ipa_script() { return kScript; }

std::string zone_network(std::string_view net) {
  std::vector<std::string> labels = split_at(net, '.');
  if (labels.empty() || labels.size() > 3) return "";
  std::string network;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) network += (network.empty() ? "" : ".") + *it;
  static constexpr const char* kTails[] = {"", ".0.0.0/8", ".0.0/16", ".0/24"};
  return network + kTails[labels.size()];
}

// An exact match counts as inside the zone. An empty net, or an address shorter than the net,
// never matches.
bool in_reverse_zone(std::string_view reverse_ip, std::string_view net) {
  // Whole labels only: "5.11.168.192" ends with the text "1.168.192" but is not in that zone.
  if (net.empty() || reverse_ip.size() < net.size()) return false;
  if (reverse_ip.substr(reverse_ip.size() - net.size()) != net) return false;
  return reverse_ip.size() == net.size() || reverse_ip[reverse_ip.size() - net.size() - 1] == '.';
}

// Any key the script never printed becomes null, for example when it stopped early or timed out.
Json ipa_result(std::string_view script_output) {
  const auto values = parse_lines(script_output);
  Json details = Json::object();
  details["type"] = value_or_null(values, "IPA_TYPE");
  details["ip"] = value_or_null(values, "IP");
  details["reverse_ip"] = value_or_null(values, "REVERSE_IP");
  details["fqdn"] = value_or_null(values, "FQDN");
  details["reverse_nslookup"] = value_or_null(values, "NSLOOKUP_IP");

  const auto reverse_ip = values.find("REVERSE_IP");
  const auto zones_value = values.find("ZONES");
  Json zones = Json::array();
  bool matched = false;
  if (zones_value != values.end()) {
    // Each space-separated zone gets its ".in-addr.arpa." suffix back. "match" is only added when
    // zone_network gives a network, so zones of four or more labels have no "match". Without a
    // ZONES line the list is empty and the result is "NOK".
    for (const auto& net : split_at(zones_value->second, ' ')) {
      Json zone = {{"name", net + ".in-addr.arpa."}};
      const std::string network = zone_network(net);
      if (!network.empty()) zone["match"] = network;
      zones.push_back(std::move(zone));
      if (reverse_ip != values.end() && in_reverse_zone(reverse_ip->second, net)) matched = true;
    }
  }
  return {{"details", details}, {"zones", zones}, {"dns_zone_match", matched ? "OK" : "NOK"}};
}

void ipa_status(const IpaStatusOptions& options) {
  std::error_code ec;
  // The error code is only set when the system folder is asked for. If that fails, the script goes
  // to /tmp instead.
  const std::filesystem::path folder =
      options.temp_folder.empty() ? std::filesystem::temp_directory_path(ec) : options.temp_folder;
  utils::PrivateFile script = utils::PrivateFile::create(ec ? "/tmp" : folder, "vela-ipa-check-", ".sh");
  script.write(kScript);
  script.close();

  const std::filesystem::path salt_folder = options.salt.folder ? *options.salt.folder : utils::find_salt_folder();
  utils::ProgramRun run;
  // The script's path and the Salt folder are passed as separate argv entries, so no shell quoting
  // applies to them.
  run.argv = {"/bin/sh", script.path().string(), salt_folder.string()};
  run.time_limit = options.time_limit;
  const utils::ProgramResult done = utils::run_program(run);
  // The script file is removed as soon as the run ends, before any output is handled.
  script.remove();

  // The script's own complaints belong on the program's standard error, as they came.
  if (!done.standard_error.empty())
    (void)!::write(STDERR_FILENO, done.standard_error.data(), done.standard_error.size());
  if (!done.started) logger().debug("IPA check could not start: " + done.start_error);
  if (done.timed_out)
    logger().debug(fmt::format("IPA check stopped after {} seconds", std::chrono::duration_cast<std::chrono::seconds>(
                                                                          options.time_limit).count()));

  // Parsed even when the run did not start or timed out; whatever lines did arrive still fill the
  // result.
  const Json result = ipa_result(done.standard_output);
  if (options.format == "json") {
    logger().info(utils::ResponseHolder(result).to_json(true, true));
    return;
  }
  // In table mode the plain OK/NOK word is replaced by a coloured label. The zone rows show null
  // where a zone has no network.
  Json details = result["details"];
  details["dns_zone_match"] =
      result["dns_zone_match"] == "OK" ? utils::success_message("[OK]") : utils::fail_message("[NOK]");
  logger().info("Host details:");
  logger().info(utils::ResponseHolder(details).to_table());
  if (!result["zones"].empty()) {
    Json rows = Json::array();
    for (const auto& zone : result["zones"]) rows.push_back({zone["name"], zone.contains("match") ? zone["match"] : Json()});
    logger().info("DNS Zones:");
    logger().info(utils::ResponseHolder(Json::object(), rows).to_table());
  }
}

}  // namespace vela::doctor
