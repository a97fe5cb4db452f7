/*
 * Implements the system doctor commands. system_process ranks processes: it takes PIDs and shares
 * from an external ps, reads each from /proc, counts its descriptors on Internet sockets, then
 * sorts, trims and logs the records. system_connections lists the host's sockets and maps each to
 * its owner through one walk of the descriptors. It filters the sockets by the options and logs
 * counts per state, with per-socket details when verbose. system_metrics only reports that it is
 * not available.
 */
#include "doctor/system.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "procfs/network.hpp"
#include "procfs/processes.hpp"
#include "procfs/size_format.hpp"
#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/not_available.hpp"
#include "utils/response_holder.hpp"
#include "utils/run_command.hpp"

namespace vela::doctor {
namespace {

using Json = utils::ResponseHolder::Json;

const utils::Logger& logger() {
  static const utils::Logger log("doctor.system");
  return log;
}

// An exact, case-sensitive match, so "JSON" selects table output here.
bool is_json(const std::string& format) { return format == "json"; }

// ps prints shares such as "12.3"; they rank as numbers, so "9.5" stays below "12.3".
double share_value(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

struct Shares {
  std::string memory, cpu;
};

// PID -> shares of the first `top` lines of `ps -eo pid,%mem,%cpu --sort=-%mem,%cpu` after its
// header; lines that are not three words are left out. Empty when ps fails.
std::map<int, Shares> top_shares_from_ps(const std::filesystem::path& ps, int top) {
  std::map<int, Shares> shares;
  const auto result =
      utils::run_command(std::vector<std::string>{ps.string(), "-eo", "pid,%mem,%cpu", "--sort=-%mem,%cpu"});
  if (result.exit_status != 0) {
    logger().debug(fmt::format("ps ended with status {}: {}", result.exit_status, result.standard_error));
    return shares;
  }
  std::string_view rest = result.standard_output;
  for (int line_number = 0; line_number <= top && !rest.empty(); ++line_number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line_number == 0) continue;  // the header
    const auto words = utils::split_command(line);
    if (words.size() != 3) continue;
    char* parsed_end = nullptr;
    const long pid = std::strtol(words[0].c_str(), &parsed_end, 10);
    // The whole first word must be digits forming a positive PID, so "PID" and "12a" are dropped.
    if (*parsed_end != '\0' || pid <= 0) continue;
    // Shares stay as the text ps printed and are parsed only for sorting.
    shares[static_cast<int>(pid)] = Shares{words[1], words[2]};
  }
  return shares;
}

// The process's name as its own program calls it: the kernel keeps 15 characters, the command
// line may tell the rest.
std::string process_name(const procfs::ProcessInfo& process, const std::vector<std::string>& arguments) {
  // A name shorter than 15 characters is complete. At 15 it may be cut, so argv[0]'s base name
  // replaces it when that base name begins with it. For example, "systemd-journal" with argv[0]
  // "/usr/lib/systemd/systemd-journald" gives "systemd-journald".
  if (process.name.size() < 15 || arguments.empty()) return process.name;
  std::string program = arguments.front();
  if (const auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  return program.rfind(process.name, 0) == 0 ? program : process.name;
}

// Sizes arrive in KiB and are scaled to bytes for sizeof_fmt. 2048 KiB becomes 2097152 bytes. Zero
// stays the number 0 rather than text.
Json size_value(std::uint64_t kib) {
  if (kib == 0) return 0;
  return procfs::sizeof_fmt(static_cast<double>(kib) * 1024.0);
}

// The records of a connection, all texts; "NONE" for what a socket does not have.
struct Connection {
  std::string pid, raddr_ip, raddr_port, laddr_ip, laddr_port, fd, status;
};

Connection connection_record(const procfs::Socket& socket,
                             const std::unordered_map<std::uint64_t, procfs::SocketOwner>& owners) {
  static const std::string NONE = "NONE";
  Connection c;
  // Inode 0 has no owner to look up. An owner with pid 0 or less counts as none, and so does its
  // fd.
  const auto owner = socket.inode != 0 ? owners.find(socket.inode) : owners.end();
  const bool owned = owner != owners.end() && owner->second.pid > 0;
  c.pid = owned ? std::to_string(owner->second.pid) : NONE;
  c.fd = owned && owner->second.fd >= 0 ? std::to_string(owner->second.fd) : NONE;
  // An end with port 0 is no address: a listening socket's remote end, an unbound local end.
  c.raddr_ip = socket.remote_port ? socket.remote_ip : NONE;
  c.raddr_port = socket.remote_port ? std::to_string(socket.remote_port) : NONE;
  c.laddr_ip = socket.local_port ? socket.local_ip : NONE;
  c.laddr_port = socket.local_port ? std::to_string(socket.local_port) : NONE;
  c.status = socket.state ? std::string(procfs::linux_state_name(*socket.state)) : NONE;
  // A state that linux_state_name names as empty text also becomes "NONE".
  if (c.status.empty()) c.status = NONE;
  return c;
}

// Each option that is set must equal the record's text exactly, and unset options pass. A filter
// of "NONE" keeps records lacking that field, and laddr_port "22" keeps only local port 22.
bool passes(const Connection& c, const SystemConnectionsOptions& o) {
  const std::pair<const std::optional<std::string>*, const std::string*> checks[] = {
      {&o.pid, &c.pid},           {&o.raddr_ip, &c.raddr_ip}, {&o.raddr_port, &c.raddr_port},
      {&o.laddr_ip, &c.laddr_ip}, {&o.laddr_port, &c.laddr_port}, {&o.status, &c.status}};
  return std::all_of(std::begin(checks), std::end(checks),
                     [](const auto& check) { return !*check.first || **check.first == *check.second; });
}

}  // namespace

void system_metrics(const SystemMetricsOptions&) { utils::not_available("doctor system metrics"); }

void system_process(const SystemProcessOptions& o) {
  // A negative count is refused before ps runs, so keep below cannot wrap.
  if (o.number < 0)
    throw std::invalid_argument(fmt::format("The number of processes must be 0 or more, got {}", o.number));
  // Only the PIDs ps ranked are read from /proc, so at most `number` processes are looked at.
  const auto shares = top_shares_from_ps(o.ps, o.number);
  std::vector<int> pids;
  for (const auto& entry : shares) pids.push_back(entry.first);

  // Inodes of the host's Internet sockets: a process's connections are its descriptors on them.
  std::unordered_set<std::uint64_t> internet_sockets;
  for (const auto& socket : procfs::read_sockets(o.roots))
    if (socket.inode != 0) internet_sockets.insert(socket.inode);

  Json records = Json::array();
  for (const auto& process : procfs::read_processes(o.roots, pids)) {
    const auto arguments = procfs::read_arguments(o.roots, process.pid);
    // Processes that ended between ps and now are left out, so fewer than `number` rows may
    // remain.
    if (!arguments) continue;  // ended meanwhile
    const auto descriptors = procfs::read_descriptors(o.roots, process.pid);
    // Stays -1 when the descriptors could not be read, and is otherwise the count of descriptors
    // on Internet socket inodes.
    int connections = -1;
    if (descriptors)
      connections = static_cast<int>(std::count_if(descriptors->socket_inodes.begin(), descriptors->socket_inodes.end(),
                                                   [&](std::uint64_t inode) { return internet_sockets.count(inode) > 0; }));
    std::string command_start;
    // Joins at most the first two arguments, for example "/usr/bin/python3 app.py".
    for (std::size_t i = 0; i < std::min<std::size_t>(2, arguments->size()); ++i)
      command_start += (i ? " " : "") + (*arguments)[i];
    const Shares& share = shares.at(process.pid);
    records.push_back(Json{{"pid", process.pid},
                           {"name", process_name(process, *arguments)},
                           {"cmdline_start", command_start},
                           {"memory_percent", share.memory},
                           {"cpu_percent", share.cpu},
                           {"user", process.user},
                           {"vms", size_value(process.vsz)},
                           {"rss", size_value(process.rss)},
                           {"open_files", descriptors ? descriptors->open_files : -1},
                           {"open_conns", connections}});
  }

  // Compares the parsed numbers, so "9.5" ranks below "12.3". stable_sort keeps ps order among
  // equal shares.
  auto by_share = [](const char* key) {
    return [key](const Json& a, const Json& b) {
      return share_value(a[key].get<std::string>()) > share_value(b[key].get<std::string>());
    };
  };
  const auto keep = static_cast<std::size_t>(o.number);
  // JSON ranks by memory and the table by CPU. Both keep only the first `number` records.
  if (is_json(o.format)) {
    std::stable_sort(records.begin(), records.end(), by_share("memory_percent"));
    if (records.size() > keep) records.erase(records.begin() + static_cast<std::ptrdiff_t>(keep), records.end());
    logger().info(utils::ResponseHolder({}, std::move(records)).to_json(o.pretty, /*sortKeys=*/true));
    return;
  }
  std::stable_sort(records.begin(), records.end(), by_share("cpu_percent"));
  if (records.size() > keep) records.erase(records.begin() + static_cast<std::ptrdiff_t>(keep), records.end());
  Json rows = Json::array();
  for (const auto& r : records)
    rows.push_back(Json::array({r["pid"], r["name"], r["user"], r["memory_percent"], r["cpu_percent"], r["vms"],
                                r["rss"], r["open_files"], r["open_conns"]}));
  logger().info(fmt::format("Top {} Memory/CPU consumer processes:", o.number));
  logger().info(utils::ResponseHolder({}, std::move(rows))
                    .to_table({"PID", "Name", "User", "MEMORY%", "CPU%", "VMS", "RSS", "Open Files", "Open Connections"}));
}

void system_connections(const SystemConnectionsOptions& o) {
  const auto list = procfs::list_sockets(o.roots);
  // When the socket list was refused, exit_with_error ends the command with status 1.
  if (list.refused) utils::exit_with_error(logger(), "Cannot read nework connections (requires root access)", 1);
  const auto owners = procfs::socket_owners(o.roots);  // one walk of the descriptors for the whole run

  Json statuses = Json::object();
  Json details = Json::array();
  for (const auto& socket : list.sockets) {
    const Connection c = connection_record(socket, owners);
    if (!passes(c, o)) continue;
    if (o.verbose) {
      // JSON details are objects with named keys. Table rows put local before remote to match the
      // table headers.
      if (is_json(o.format))
        details.push_back(Json{{"pid", c.pid}, {"raddr_ip", c.raddr_ip}, {"raddr_port", c.raddr_port},
                               {"laddr_ip", c.laddr_ip}, {"laddr_port", c.laddr_port}, {"fd", c.fd},
                               {"status", c.status}});
      else
        details.push_back(Json::array({c.pid, c.laddr_ip, c.laddr_port, c.raddr_ip, c.raddr_port, c.fd, c.status}));
    }
    // Counts sockets per state name. Sockets with no state stay out of the counts but still appear
    // in the details.
    if (c.status != "NONE") statuses[c.status] = statuses.value(c.status, 0) + 1;
  }

  if (is_json(o.format)) {
    Json document = Json{{"statuses", std::move(statuses)}};
    if (o.verbose) document["connections"] = std::move(details);
    logger().info(utils::ResponseHolder(std::move(document)).to_json(o.pretty, /*sortKeys=*/true));
    return;
  }
  logger().info("Connections - States:");
  logger().info(utils::ResponseHolder(std::move(statuses)).to_table());
  if (o.verbose) {
    logger().info("Connections - Details:");
    logger().info(utils::ResponseHolder({}, std::move(details))
                      .to_table({"PID", "Local IP", "Local Port", "Remote IP", "Remote Port", "File Descriptor", "Status"}));
  }
}

}  // namespace vela::doctor
