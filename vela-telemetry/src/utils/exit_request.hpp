#pragma once
// How vela-telemetry fails. main (src/main.cpp) is the one place that turns a failure into an
// exit status; nothing calls exit() deep inside, so destructors run and logs are flushed.
// Which way to fail decides where the user sees the message:
//
// 1. The command's own outcome, told as part of its output ("Version check failed.", "Connection
//    failed. (...)"), with an exit status of its own: exit_with_error(logger, message, code). The
//    message is logged at error level, so it reaches standard output (the console shows info and
//    above) and the log file, and the program ends with `code`.
// 2. A status with nothing more to say (the message was logged already, or the status is a child
//    program's that is passed on): throw ExitRequest{code}.
// 3. Anything that keeps the command from doing its work (unreadable configuration, bad answer
//    from a peer, a program that cannot start, any unexpected failure): throw an exception
//    (std::runtime_error or a module's own error type). main prints
//    "vela-telemetry: error: <what>" as one line on standard error and exits 1; standard output
//    stays clean, which JSON output relies on.
//
// Where a command's description fixes the text or the stream of a failure, that description
// wins; otherwise use 3.
#include <string_view>

namespace vela::utils {

class Logger;

struct ExitRequest {
  int code;
};

// Logs `message` at error level through `logger`, then ends the program with `code` (way 1 above).
[[noreturn]] void exit_with_error(const Logger& logger, std::string_view message, int code = 1);

}  // namespace vela::utils
