/*
 * Reads processor figures from the host trees named by HostRoots, parsing text with the shared
 * detail helpers. read_cpu_times and read_cpu_stats both scan <proc>/stat through stat_line, which
 * finds a keyed line. sample_cpu_percent takes two read_cpu_times readings a window apart and
 * hands them to cpu_percent_between. Frequency and physical core counts walk the cpuN directories
 * under <sys>/devices/system/cpu, and logical_cpu_count prefers the online list and counts stat
 * lines otherwise. Files read with read_required throw ProcfsError when unreadable, while optional
 * files give empty results or zeros.
 */
#include "procfs/cpu.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "procfs/file_reading.hpp"

namespace vela::procfs {
namespace {

using detail::next_line;
using detail::next_u64;
using detail::next_word;

// Value of the first line of <proc>/stat starting with `key` and a blank.
std::optional<std::string_view> stat_line(std::string_view text, std::string_view key) {
  // The key must be followed by a blank, so key "cpu" matches the aggregate line "cpu  123 ..."
  // and not "cpu0 ..."; the returned rest still starts with that blank, which next_word skips.
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        detail::is_blank(line[key.size()]))
      return line.substr(key.size());
  }
  return std::nullopt;
}

// Unsigned subtraction would wrap to a huge value if a counter went backwards, so that case gives
// 0 instead.
std::uint64_t delta(std::uint64_t before, std::uint64_t after) {
  return after > before ? after - before : 0;
}

// "0-3,5,7-8" -> number of processors listed.
std::optional<int> count_cpu_list(std::string_view list) {
  // Each comma-separated range adds last - first + 1, so "0-3,5,7-8" gives 4 + 1 + 2 = 7. A range
  // without a dash counts one processor. A reversed range, a non-number or a zero total gives
  // nothing, so the caller falls back to <proc>/stat.
  int count = 0;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view range = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    while (!range.empty() && detail::is_blank(range.back())) range.remove_suffix(1);
    // Empty pieces, as from a trailing comma, are skipped rather than rejected.
    if (range.empty()) continue;
    std::size_t dash = range.find('-');
    int first = 0, last = 0;
    if (!detail::parse_number(range.substr(0, dash), first)) return std::nullopt;
    last = first;
    if (dash != std::string_view::npos && !detail::parse_number(range.substr(dash + 1), last))
      return std::nullopt;
    if (last < first) return std::nullopt;
    count += last - first + 1;
  }
  if (count == 0) return std::nullopt;
  return count;
}

std::optional<double> read_khz_as_mhz(const std::filesystem::path& file) {
  auto text = detail::read_optional(file);
  if (!text) return std::nullopt;
  std::string_view view = *text;
  std::uint64_t khz = 0;
  // Only the first word is parsed, so the line end does not matter; "2400000" kHz gives 2400.0
  // MHz.
  if (!detail::parse_number(next_word(view), khz)) return std::nullopt;
  return static_cast<double>(khz) / 1000.0;
}

}  // namespace

CpuTimes read_cpu_times(const HostRoots& roots) {
  const auto path = roots.proc / "stat";
  std::string text = detail::read_required(path);
  auto line = stat_line(text, "cpu");
  if (!line) throw ProcfsError("no \"cpu\" line in " + path.string());
  std::string_view v = *line;
  CpuTimes t;
  // Older kernels stop after fewer fields; the missing ones stay 0.
  t.user = next_u64(v);
  t.nice = next_u64(v);
  t.system = next_u64(v);
  t.idle = next_u64(v);
  t.iowait = next_u64(v);
  t.irq = next_u64(v);
  t.softirq = next_u64(v);
  t.steal = next_u64(v);
  t.guest = next_u64(v);
  t.guest_nice = next_u64(v);
  return t;
}

CpuStats read_cpu_stats(const HostRoots& roots) {
  std::string text = detail::read_required(roots.proc / "stat");
  CpuStats s;
  // A missing key yields 0 instead of throwing, so a kernel lacking one line still gives the other
  // counts.
  auto first_number = [&](std::string_view key) -> std::uint64_t {
    auto line = stat_line(text, key);
    if (!line) return 0;
    std::string_view v = *line;
    return next_u64(v);
  };
  s.ctx_switches = first_number("ctxt");
  s.interrupts = first_number("intr");        // first number is the total
  s.soft_interrupts = first_number("softirq");
  return s;
}

std::optional<CpuFrequency> read_cpu_frequency(const HostRoots& roots) {
  const auto cpu_dir = roots.sys / "devices/system/cpu";
  std::error_code ec;
  double current = 0, min = 0, max = 0;
  int reported = 0;
  // An error opening or advancing the iterator ends the loop quietly; an unreadable directory
  // gives no frequency.
  for (std::filesystem::directory_iterator it(cpu_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only "cpu" followed by digits names a processor; cpufreq, cpuidle and a bare "cpu" are
    // skipped.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    const auto freq = it->path() / "cpufreq";
    auto cur = read_khz_as_mhz(freq / "scaling_cur_freq");
    // cpuinfo_cur_freq is the fallback when scaling_cur_freq is absent. A processor with neither
    // is left out of the sums and the divisor.
    if (!cur) cur = read_khz_as_mhz(freq / "cpuinfo_cur_freq");
    if (!cur) continue;
    current += *cur;
    min += read_khz_as_mhz(freq / "scaling_min_freq").value_or(0);
    max += read_khz_as_mhz(freq / "scaling_max_freq").value_or(0);
    ++reported;
  }
  if (reported == 0) return std::nullopt;
  // Each sum is divided by the count of processors that gave a current value, so 2400 and 1800 MHz
  // average to 2100.
  return CpuFrequency{current / reported, min / reported, max / reported};
}

std::optional<int> physical_core_count(const HostRoots& roots) {
  // Hyperthread siblings share a (package, core) pair, so the set counts each physical core once;
  // eight processors on one package with core ids 0 to 3 give 4.
  std::set<std::pair<std::string, std::string>> cores;
  const auto cpu_dir = roots.sys / "devices/system/cpu";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cpu_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    auto package = detail::read_optional(it->path() / "topology/physical_package_id");
    auto core = detail::read_optional(it->path() / "topology/core_id");
    // A processor missing either topology file is left out rather than guessed.
    if (!package || !core) continue;
    std::string_view p = *package, c = *core;
    cores.emplace(std::string(next_word(p)), std::string(next_word(c)));
  }
  if (!cores.empty()) return static_cast<int>(cores.size());

  // No topology in /sys: pair "physical id" with the "core id" that follows it in cpuinfo.
  auto cpuinfo = detail::read_optional(roots.proc / "cpuinfo");
  if (!cpuinfo) return std::nullopt;
  std::string_view text = *cpuinfo;
  // package holds the latest "physical id", so each "core id" pairs with the package of its own
  // processor block. A core id seen before any physical id pairs with an empty package.
  std::string package;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && detail::is_blank(key.back())) key.remove_suffix(1);
    std::string_view value = line.substr(colon + 1);
    std::string word(next_word(value));
    if (key == "physical id") package = word;
    else if (key == "core id") cores.emplace(package, word);
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<int>(cores.size());
}

int logical_cpu_count(const HostRoots& roots) {
  // The line end is trimmed first so that count_cpu_list gets a clean last range.
  if (auto online = detail::read_optional(roots.sys / "devices/system/cpu/online")) {
    std::string_view v = *online;
    while (!v.empty() && detail::is_blank(v.back())) v.remove_suffix(1);
    if (auto count = count_cpu_list(v)) return *count;
  }
  std::string text = detail::read_required(roots.proc / "stat");
  std::string_view v = text;
  int count = 0;
  while (!v.empty()) {
    std::string_view line = next_line(v);
    // Counts the per-processor "cpuN" lines and skips the aggregate "cpu " line; a stat without
    // any gives 0.
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++count;
  }
  return count;
}

LoadAverage read_load_average(const HostRoots& roots) {
  const auto path = roots.proc / "loadavg";
  std::string text = detail::read_required(path);
  std::string_view v = text;
  LoadAverage load;
  // The first three words of loadavg are the 1, 5 and 15 minute averages; the rest of the line is
  // not read.
  double* fields[] = {&load.one, &load.five, &load.fifteen};
  for (double* field : fields) {
    if (!detail::parse_double(next_word(v), *field))
      throw ProcfsError("bad load average in " + path.string());
  }
  return load;
}

CpuPercent cpu_percent_between(const CpuTimes& before, const CpuTimes& after) {
  const std::uint64_t user = delta(before.user, after.user);
  const std::uint64_t nice = delta(before.nice, after.nice);
  const std::uint64_t system = delta(before.system, after.system);
  const std::uint64_t idle = delta(before.idle, after.idle);
  const std::uint64_t all = user + nice + system + idle + delta(before.iowait, after.iowait) +
                            delta(before.irq, after.irq) + delta(before.softirq, after.softirq) +
                            delta(before.steal, after.steal);
  if (all == 0) return {};
  // Each share is part * 100 / all. With deltas user 30, system 10 and idle 60 and nothing else,
  // all is 100 and the result is 30, 0, 10, 60. iowait, irq, softirq and steal enter the total but
  // get no share, so the four values can sum below 100.
  auto share = [all](std::uint64_t part) {
    return static_cast<double>(part) * 100.0 / static_cast<double>(all);
  };
  return {share(user), share(nice), share(system), share(idle)};
}

CpuPercent sample_cpu_percent(const HostRoots& roots, std::chrono::milliseconds window) {
  const CpuTimes before = read_cpu_times(roots);
  std::this_thread::sleep_for(window);
  return cpu_percent_between(before, read_cpu_times(roots));
}

}  // namespace vela::procfs
