#pragma once
// The connectivity agent (tethra): its support report and a status check.
#include <string>

#include "doctor/constants.hpp"

namespace vela::doctor {

struct TethraReportOptions {
  std::string output = TETHRA_REPORT_NAME;  // archive name without the .zip extension
  bool skip_tcpdump = false;
};
void tethra_report(const TethraReportOptions& options);

struct TethraStatusOptions {};
void tethra_status(const TethraStatusOptions& options);

}  // namespace vela::doctor
