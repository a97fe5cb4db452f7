#pragma once
// The two ways `run` collects: the hand-over to the native collector and the in-process
// fallback pipeline.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gleanix/config.hpp"

namespace vela::gleanix {

inline const std::filesystem::path kNativeProgram = VELA_INSTALL_ROOT "/bin/gleanix";
inline const std::string kNativeLibraryFolder = VELA_INSTALL_ROOT "/bin";

// The native collector's argument list, program path first.
std::vector<std::string> native_command(const std::filesystem::path& program, const std::string& config_path,
                                        const std::optional<std::string>& labels, std::optional<double> start_time,
                                        std::optional<double> end_time, bool dry_run = false);

// LD_LIBRARY_PATH for the native program: the current value, a colon and the program's folder;
// the folder alone when the variable is unset or empty (an empty element would search the
// working folder first).
std::string native_library_path(const std::optional<std::string>& current);

// This process's environment with LD_LIBRARY_PATH as native_library_path() makes it; this
// process's own environment is left as it is.
std::vector<std::string> native_environment();

// Runs the native program with this process's standard streams and `environment`, and returns
// the status it ends with (128 + the signal number when it was killed). SIGTERM and SIGINT sent
// to this process meanwhile are passed on to the program, which is waited for, so it never
// outlives the launcher. Throws when it cannot be started.
int hand_over(const std::vector<std::string>& command, const std::vector<std::string>& environment);

struct FallbackOptions {
  std::filesystem::path substitution_script;     // empty: the shipped script
  std::function<std::string()> host_name;        // empty: the system's
};

// Collects in-process from the "collector" mapping; false when no entry gathered a file.
// Throws std::runtime_error on bad configuration, utils::ExitRequest{1} when the disk check fails.
bool run_fallback(const Value& collector, const std::vector<std::string>& requested_labels,
                  std::optional<double> start_time, std::optional<double> end_time,
                  const FallbackOptions& options = {});

// "H:MM:SS" with ".ffffff" unless the microseconds are zero.
std::string format_elapsed(std::chrono::microseconds elapsed);

}  // namespace vela::gleanix
