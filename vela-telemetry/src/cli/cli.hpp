#pragma once
// The command tree of vela-telemetry: the only place that knows option names.
namespace vela::cli {

// Runs one command line to the end and returns the process exit status.
int run(int argc, char** argv);

}  // namespace vela::cli
