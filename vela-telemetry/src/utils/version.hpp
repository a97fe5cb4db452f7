#pragma once
// The program's version text and the `utils check-version` comparison.
#include <filesystem>
#include <string>
#include <vector>

namespace vela::utils {

inline constexpr const char* DEFAULT_VERSION = "0.1.0-SNAPSHOT";

// Where the version file is: <data directory>/files/VERSION. Installed, the data directory is the
// install root (/opt/vela-telemetry) and the program runs from its bin folder; anywhere else the
// path is taken relative to the current working directory.
std::filesystem::path version_file_path(const std::filesystem::path& executable,
                                        const std::filesystem::path& install_root = VELA_INSTALL_ROOT);
// The same for the running program.
std::filesystem::path version_file_path();

// The first line of the version file without trailing blanks, or DEFAULT_VERSION when the file
// does not exist, cannot be read or starts with a blank line.
std::string get_binary_version(const std::filesystem::path& version_file);
std::string get_binary_version();

// "2.3.0" -> {2, 3, 0}. Throws std::invalid_argument when a part is not a whole decimal number.
std::vector<long long> parse_version(const std::string& version);

// Logs the outcome of `actual <op> requested` (op: eq, ne, ge, gt, le, lt). A snapshot actual
// version is not compared. A failed check, or a version part that is not a whole number, ends
// the program with status 1 (throws ExitRequest).
void check_version(const std::string& actual, const std::string& requested, const std::string& op);

}  // namespace vela::utils
