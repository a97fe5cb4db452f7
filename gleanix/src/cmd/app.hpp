#pragma once
// The command line of gleanix: program settings, the collect command and its flags, help,
// version and completion. The only place that knows option names.
#include <ostream>
#include <string>
#include <vector>

namespace gleanix::cmd {

#ifdef GLEANIX_VERSION
inline constexpr const char* kVersion = GLEANIX_VERSION;
#else
inline constexpr const char* kVersion = "0.1.0-SNAPSHOT";
#endif

inline constexpr const char* kProgramName = "gleanix";
inline constexpr const char* kProgramUsage = "CLI tool for collecting and redacting files";

// Runs the program on its arguments (args[0] is the invocation name) and returns the exit
// status: 0, or 1 after printing the failure's text on `out`.
int Run(const std::vector<std::string>& args, std::ostream& out);

}  // namespace gleanix::cmd
