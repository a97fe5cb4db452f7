#pragma once
// The progress line of a collection on a terminal: files done of all, bytes, rate and what is
// being worked on, rewritten in place a few times a second on standard error. Off unless
// enabled, and never enabled when the descriptor is not a terminal, so scripts that read the
// program's streams see nothing of it.
#include <cstdint>
#include <string>

namespace gleanix::processor {

// Shows progress on `fd` from Start to Finish when `fd` is a terminal; otherwise does nothing.
void EnableProgress(int fd);

// The run's totals are known: starts the line. A no-op while progress is not enabled.
void ProgressStart(size_t totalFiles);
void ProgressFileDone(int64_t bytes);
void ProgressStage(const std::string& what);
// Writes the final state of the line and ends it.
void ProgressFinish();

// The text of the line (without the carriage return and erase sequence), for tests.
std::string ProgressLine(size_t done, size_t total, int64_t bytes, double seconds, const std::string& stage);

}  // namespace gleanix::processor
