#pragma once
// The fallback's auxiliary programs (hooks, tail, tar, perl), run through the one program runner
// with the debug lines of the fallback's log around each run.
#include <filesystem>
#include <string>
#include <vector>

#include "utils/program_runner.hpp"

namespace vela::gleanix {

// Runs `argv` (no shell) in `working_directory` (empty: this process's), waits, and returns both
// outputs and how it ended; the exit status is the caller's to judge. Throws std::runtime_error
// when the program cannot be started, which fails the label or workspace that needed it.
utils::ProgramResult run_auxiliary(const std::vector<std::string>& argv, const std::filesystem::path& working_directory = {});

// The same with the program's standard output written to `output_file` (created or truncated).
utils::ProgramResult run_auxiliary_to_file(const std::vector<std::string>& argv, const std::filesystem::path& output_file);

}  // namespace vela::gleanix
