#pragma once
// An operation that "ends the program with status N" throws ExitRequest{N}; main turns it into
// the exit status after destructors have run and logs are flushed. Nothing calls exit() deep inside.
namespace vela::utils {

struct ExitRequest {
  int code;
};

}  // namespace vela::utils
