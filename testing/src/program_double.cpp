/*
 * Writes a Python script that poses as a named program for tests. Each time the script runs, it
 * appends its argv, environment, stdin and working folder as one JSON line to a calls file. It
 * then looks up its arguments in a JSON table and replays the matching answer's delay, output and
 * exit status. ProgramDouble bakes the table and calls paths into the script and rewrites the
 * table after each on() or otherwise(); calls() parses the recorded lines back. Tests reach the
 * double by putting its folder first in PATH or by binding it over a fixed path.
 */
#include "testkit/program_double.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testkit/process.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every byte string crosses between the test and the script as hex, so arbitrary bytes survive.
std::string to_hex(const std::string& bytes) {
  // Two lowercase digits per byte, high half first, e.g. "A\n" becomes "410a".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Reads pairs of digits; an odd trailing digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

Json answer_json(const ProgramAnswer& a) {
  return {{"stdout", to_hex(a.standard_output)},
          {"stderr", to_hex(a.standard_error)},
          {"status", a.exit_status},
          {"delay", static_cast<double>(a.delay.count()) / 1000.0}};
}

// The table and the calls file are named in the script itself, so the double works from any
// folder, under any environment, and inside a mount namespace where it is bound elsewhere.
constexpr const char* kScript = R"PY(#!/usr/bin/python3
import json, os, sys, time
TABLE = %TABLE%
CALLS = %CALLS%
NAME = %NAME%
h = lambda b: b.hex()
args = [os.fsencode(a) for a in sys.argv]
data = sys.stdin.buffer.read() if sys.stdin is not None else b""
record = {"argv": [h(a) for a in args],
          "env": {h(k): h(v) for k, v in os.environb.items()},
          "stdin": h(data), "cwd": h(os.fsencode(os.getcwd()))}
fd = os.open(CALLS, os.O_WRONLY | os.O_APPEND)
os.write(fd, (json.dumps(record) + "\n").encode())  # one write: calls made at once stay whole
os.close(fd)
with open(TABLE) as f:
    table = json.load(f)
answer = None
for entry in table["entries"]:
    if entry["args"] == [h(a) for a in args[1:]]:
        answer = entry["answer"]
        break
if answer is None:
    answer = table["default"]
if answer is None:
    sys.stderr.write(NAME + " double: no answer for: " + " ".join(sys.argv[1:]) + "\n")
    sys.exit(127)
time.sleep(answer["delay"])
sys.stdout.buffer.write(bytes.fromhex(answer["stdout"]))
sys.stdout.flush()
sys.stderr.buffer.write(bytes.fromhex(answer["stderr"]))
sys.stderr.flush()
sys.exit(answer["status"])
)PY";

// Replaces the first occurrence of the slot, which appears once in the script; the values passed
// in are JSON string dumps, read by the script as Python string literals.
void replace(std::string& text, const std::string& slot, const std::string& value) {
  text.replace(text.find(slot), slot.size(), value);
}

}  // namespace

ProgramDouble::ProgramDouble(const fs::path& folder, const std::string& name)
    : folder_(fs::absolute(folder)), path_(folder_ / name), name_(name) {
  fs::create_directories(folder_);
  // Kept beside the script but under names no program search would pick.
  table_ = folder_ / ("." + name + ".double-table.json");
  calls_ = folder_ / ("." + name + ".double-calls.jsonl");
  // Starts the calls file empty, so calls() reports only runs made after construction; it must
  // exist, since the script opens it for appending without creating it.
  write_file(calls_, "");
  // The table must exist before any run, because the script loads it on every call.
  write_table();
  std::string script = kScript;
  replace(script, "%TABLE%", Json(table_.string()).dump());
  replace(script, "%CALLS%", Json(calls_.string()).dump());
  replace(script, "%NAME%", Json(name).dump());
  write_file(path_, script);
  // Mode 0755, so the script can be executed and read by any user.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

// Entries are tried in the order added, and the first whose list equals the call's arguments
// exactly, without argv[0], answers. Adding the same arguments twice leaves the first one in
// effect.
ProgramDouble& ProgramDouble::on(const std::vector<std::string>& args, const ProgramAnswer& answer) {
  table_entries_.emplace_back(args, answer);
  write_table();
  return *this;
}

// Used when no entry matches; without it the script writes an error to stderr and exits with 127.
ProgramDouble& ProgramDouble::otherwise(const ProgramAnswer& answer) {
  default_answer_ = answer;
  write_table();
  return *this;
}

void ProgramDouble::write_table() const {
  Json entries = Json::array();
  for (const auto& [args, answer] : table_entries_) {
    Json hex_args = Json::array();
    for (const auto& a : args) hex_args.push_back(to_hex(a));
    entries.push_back({{"args", hex_args}, {"answer", answer_json(answer)}});
  }
  // A missing default is written as JSON null, which the script reads as no answer.
  Json table = {{"entries", entries}, {"default", default_answer_ ? answer_json(*default_answer_) : Json()}};
  // Replaced whole, so a call running meanwhile reads the old table or the new one.
  const fs::path temporary = table_.string() + ".new";
  write_file(temporary, table.dump());
  fs::rename(temporary, table_);
}

std::string ProgramDouble::path_with_double_first() const {
  const char* current = std::getenv("PATH");
  // Puts the double's folder first, so a search by name finds it before the real program; an unset
  // PATH falls back to "/usr/bin:/bin".
  return folder_.string() + ":" + (current ? current : "/usr/bin:/bin");
}

// Returns the script as the source and the fixed path as the target, in the (source, destination)
// order of a bind.
std::pair<fs::path, fs::path> ProgramDouble::bind_over(const fs::path& fixed_path) const { return {path_, fixed_path}; }

// Each non-empty line is one run, decoded back from hex; a variable recorded more than once keeps
// its last value in the map.
std::vector<ProgramCall> ProgramDouble::calls() const {
  std::vector<ProgramCall> out;
  std::istringstream lines(read_file(calls_));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const Json record = Json::parse(line);
    ProgramCall call;
    for (const auto& a : record["argv"]) call.argv.push_back(from_hex(a.get<std::string>()));
    for (const auto& [k, v] : record["env"].items()) call.environment[from_hex(k)] = from_hex(v.get<std::string>());
    call.standard_input = from_hex(record["stdin"].get<std::string>());
    call.working_directory = from_hex(record["cwd"].get<std::string>());
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace testkit
