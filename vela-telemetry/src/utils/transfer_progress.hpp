#pragma once
// The progress line of a long transfer (uploads, downloads) on a terminal: files done of all,
// bytes moved and the rate, rewritten in place on standard error a few times a second. Shown
// only while standard error is a terminal and the line is not switched off; it never goes to a
// log or to standard output, so scripts that read those see nothing of it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vela::utils {

// Set to any value, switches the line off (as the commands' --no-progress does).
inline constexpr const char* kNoProgressVariable = "VELA_TELEMETRY_NO_PROGRESS";

// Switches the line off for the rest of the process.
void disable_transfer_progress();

// One command's line, from construction (the totals are known) to destruction (its final state
// and a line end). One at a time: a second one while another is shown shows nothing.
class TransferProgress {
 public:
  explicit TransferProgress(std::size_t total_files, int fd = 2);
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;
  void file_done();

 private:
  bool shown_ = false;
};

// Bytes moved by the HTTP transport (request and response bodies); counted while a line is shown.
void count_transferred_bytes(std::uint64_t bytes);
bool transfer_progress_shown();

// The text of the line, without the carriage return and the erase sequence.
std::string transfer_progress_line(std::size_t done, std::size_t total, std::uint64_t bytes, double seconds);

}  // namespace vela::utils
