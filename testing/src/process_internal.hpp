#pragma once
#include <functional>

#include "testkit/process.hpp"

namespace testkit::detail {

// run() with a step executed in the child between fork and exec. The step runs in a forked
// copy of a possibly multi-threaded process: it may only make plain system calls on data
// prepared before the fork, and returns false (with errno set) to abort the exec.
RunResult run_with_child_step(const std::vector<std::string>& argv, const RunOptions& opts,
                              const std::function<bool()>& child_step);

}  // namespace testkit::detail
