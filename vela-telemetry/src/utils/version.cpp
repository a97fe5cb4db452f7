/*
 * Finds the version file from where the running executable lives, reads its first line, and
 * compares dotted versions. check_version parses both texts into vectors of numbers and compares
 * the vectors. A parse error or a failed comparison goes to exit_with_error.
 */
#include "utils/version.hpp"

#include <fstream>
#include <stdexcept>

#include "utils/exit_request.hpp"
#include "utils/logging.hpp"
#include "utils/program_runner.hpp"

namespace vela::utils {
namespace {

namespace fs = std::filesystem;

const Logger& log() {
  static const Logger logger("utils.version");
  return logger;
}

}  // namespace

fs::path version_file_path(const fs::path& executable, const fs::path& install_root) {
  // Example: executable "/r/bin/prog" with root "/r" gives "/r/files/VERSION"; from any other
  // folder the relative "files/VERSION" is used.
  if (executable.parent_path() == install_root / "bin") return install_root / "files" / "VERSION";
  return fs::path("files") / "VERSION";
}

fs::path version_file_path() {
  // An unknown running program becomes an empty path, whose parent never equals `<root>/bin`, so
  // the relative path is used.
  return version_file_path(running_program().value_or(fs::path()));
}

std::string get_binary_version(const fs::path& version_file) {
  std::ifstream in(version_file);
  std::string line;
  if (!in || !std::getline(in, line)) return DEFAULT_VERSION;
  // Only trailing blanks are cut: "2.3.0 \r" gives "2.3.0", while leading blanks stay.
  auto end = line.find_last_not_of(" \t\r\n\f\v");
  // A blank first line names no version: keep the default rather than print nothing.
  return end == std::string::npos ? DEFAULT_VERSION : line.substr(0, end + 1);
}

std::string get_binary_version() { return get_binary_version(version_file_path()); }

std::vector<long long> parse_version(const std::string& version) {
  std::vector<long long> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = version.find('.', start);
    std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty part rejects "", "2..3" and "2."; the 18-digit limit keeps stoll within long long.
    // Example: "v2" throws, "2.03" gives {2, 3}.
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("Invalid version: '" + version + "' (part '" + part +
                                  "' is not a whole number)");
    parts.push_back(std::stoll(part));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

void check_version(const std::string& actual, const std::string& requested, const std::string& op) {
  // "SNAPSHOT" anywhere in `actual`, the default version included, skips the check, and
  // `requested` is then never parsed.
  if (actual.find("SNAPSHOT") != std::string::npos) {
    log().info("Version is snapshot! It won't compare versions.");
    return;
  }
  std::vector<long long> left, right;
  try {
    left = parse_version(actual);
    right = parse_version(requested);
  } catch (const std::invalid_argument& e) {
    exit_with_error(log(), e.what());
  }
  // Element by element; a tuple that is a prefix of the other is the smaller one.
  bool holds = false;
  // Vector comparison is lexicographic, so {2,3} is less than {2,3,0} and "2.3" eq "2.3.0" fails.
  // An unknown op throws invalid_argument instead of going through exit_with_error.
  if (op == "eq") holds = left == right;
  else if (op == "ne") holds = left != right;
  else if (op == "ge") holds = left >= right;
  else if (op == "gt") holds = left > right;
  else if (op == "le") holds = left <= right;
  else if (op == "lt") holds = left < right;
  else throw std::invalid_argument("unknown version operator: " + op);

  if (holds) {
    log().info("Version check successful.");
    return;
  }
  exit_with_error(log(), "Version check failed.");
}

}  // namespace vela::utils
