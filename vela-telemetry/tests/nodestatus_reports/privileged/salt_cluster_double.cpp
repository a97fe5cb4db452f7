/*
 * Builds a throwaway Salt installation in a temporary folder: one Python script installed as both
 * bin/salt and bin/salt-key, and a folder per minion holding its vela-doctor, which is either a
 * recording script or a symlink to the built program. Every setter rewrites cluster.json next to
 * bin, and the script rereads it on each call, so a change applies to the next run without
 * reinstalling anything. The scripts append each call to JSON-lines logs that calls() and
 * doctor_calls() read back. mount_plan() binds the folder over a tmpfs /opt.
 */
#include "salt_cluster_double.hpp"

#include <fstream>

#include "testkit/process.hpp"

namespace salttest {
namespace {

namespace fs = std::filesystem;

// The tool is chosen by the basename of argv[0], so one text serves both names. For salt, args[1]
// is the function and args[2] the command line. A minion's salt_value wins over everything,
// test.ping answers with its ping value, and any other function runs args[2] under /bin/sh with
// the minion's bin folder first on PATH. The call is logged before the delay, and the output file
// is written only when write_file is set.
constexpr const char* kSaltScript = R"PY(#!/usr/bin/python3
import json, os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
cluster = json.load(open(os.path.join(here, "..", "cluster.json")))
args = sys.argv[1:]
tool = os.path.basename(sys.argv[0])
with open(cluster["calls"], "a") as f:
    f.write(json.dumps([tool] + args) + "\n")
run = cluster["run"]
time.sleep(run["delay"])
out_file = None
for a in args:
    if a.startswith("--out-file="):
        out_file = a[len("--out-file="):]
lines = []
if tool == "salt-key":
    lines.append(json.dumps(cluster["keys"]))
else:
    function = args[1] if len(args) > 1 else ""
    for m in cluster["minions"]:
        if m.get("salt_value") is not None:
            value = m["salt_value"]
        elif function == "test.ping":
            value = m["ping"]
        else:
            env = dict(os.environ)
            env["PATH"] = m["bin"] + ":" + env.get("PATH", "/usr/bin:/bin")
            p = subprocess.run(["/bin/sh", "-c", args[2]], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            value = p.stdout.decode("utf-8", "replace").rstrip("\n")
        lines.append(json.dumps({m["name"]: value}))
lines += run["extra_lines"]
if out_file and run["write_file"]:
    with open(out_file, "w") as f:
        f.write("\n".join(lines) + "\n")
sys.stderr.write(run["stderr"])
sys.exit(run["exit_status"])
)PY";

// Logs its arguments, without the program name, to argv.jsonl beside itself, then prints the
// output file that set_minions wrote into the same folder.
constexpr const char* kDoctorScript = R"PY(#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "argv.jsonl"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
sys.stdout.write(open(os.path.join(here, "output")).read())
)PY";

// Mode 0755 replaces whatever permissions write_file left, so the shebang scripts can be executed.
void write_executable(const fs::path& path, const std::string& text) {
  testkit::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// A missing file means nothing ran yet and gives an empty list; each line that is present must
// parse as a JSON array of strings.
std::vector<std::vector<std::string>> read_lists(const fs::path& path) {
  std::vector<std::vector<std::string>> out;
  if (!fs::exists(path)) return out;
  for (const auto& line : testkit::lines(testkit::read_file(path))) out.push_back(Json::parse(line).get<std::vector<std::string>>());
  return out;
}

}  // namespace

// salt_folder_ is built from dir_, which the header declares first and which is therefore
// constructed first.
SaltClusterDouble::SaltClusterDouble(const std::vector<FakeMinion>& minions)
    : salt_folder_(dir_ / "opt" / "salt_3000.8") {
  fs::create_directories(salt_folder_ / "bin");
  write_executable(salt_folder_ / "bin" / "salt", kSaltScript);
  write_executable(salt_folder_ / "bin" / "salt-key", kSaltScript);
  set_minions(minions);
}

void SaltClusterDouble::set_minions(const std::vector<FakeMinion>& minions) {
  minions_ = minions;
  for (const auto& m : minions_) {
    const fs::path bin = dir_ / "minions" / m.name;
    fs::create_directories(bin);
    // The old vela-doctor is removed first because create_symlink fails on an existing path, and a
    // minion may switch between the script and the real program across calls.
    fs::remove(bin / "vela-doctor");
    if (m.doctor_output) {
      write_executable(bin / "vela-doctor", kDoctorScript);
      testkit::write_file(bin / "output", *m.doctor_output);
    } else {
      fs::create_symlink(testkit::bin("vela-doctor"), bin / "vela-doctor");
    }
  }
  write_cluster_file();
}

void SaltClusterDouble::set_run(const SaltRun& run) {
  run_ = run;
  write_cluster_file();
}

void SaltClusterDouble::set_keys(const Json& listing) {
  keys_ = listing;
  write_cluster_file();
}

// cluster.json stays in place, so later setters still work; only the two tools vanish.
void SaltClusterDouble::remove_tools() { fs::remove_all(salt_folder_ / "bin"); }

void SaltClusterDouble::write_cluster_file() const {
  Json minions = Json::array();
  for (const auto& m : minions_) {
    Json entry = {{"name", m.name}, {"bin", (dir_ / "minions" / m.name).string()}, {"ping", m.ping}};
    // The key is added only when set, so the script's m.get sees None and falls through to ping or
    // the command; minions go out in list order, which becomes the order of the output lines.
    if (m.salt_value) entry["salt_value"] = *m.salt_value;
    minions.push_back(entry);
  }
  Json cluster = {{"calls", (dir_ / "calls.jsonl").string()},
               {"minions", minions},
               {"keys", keys_},
               {"run",
                {{"exit_status", run_.exit_status},
                 {"write_file", run_.write_file},
                 {"extra_lines", run_.extra_lines},
                 {"delay", run_.delay_seconds},
                 {"stderr", run_.standard_error}}}};
  testkit::write_file(salt_folder_ / "cluster.json", cluster.dump());
}

std::vector<std::vector<std::string>> SaltClusterDouble::calls() const { return read_lists(dir_ / "calls.jsonl"); }

std::vector<std::vector<std::string>> SaltClusterDouble::doctor_calls(const std::string& minion) const {
  return read_lists(dir_ / "minions" / minion / "argv.jsonl");
}

testkit::MountPlan SaltClusterDouble::mount_plan() const {
  testkit::MountPlan plan;
  plan.tmpfs = {"/opt"};
  plan.binds = {{salt_folder_, "/opt/salt_3000.8"}};
  return plan;
}

}  // namespace salttest
