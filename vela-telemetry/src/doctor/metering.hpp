#pragma once
// Metering diagnostics: heartbeat status, Salt-wide health checks, heartbeat (re)processing.
#include <string>

#include "doctor/constants.hpp"

namespace vela::doctor {

struct MeteringStatusOptions {
  std::string format = "table";  // "json" (any case) asks for the JSON document
  std::string metrics_folder = METRICS_FOLDER;
  bool pretty = false;
};
// The check runs in a child under utils::timeout's 60-second limit ("Metering status check", status
// 1 on timeout), with the format handed over so a JSON run reports its timeout as one JSON line.
void metering_status(const MeteringStatusOptions& options);

struct MeteringSaltHealthcheckOptions {
  std::string directory;  // where the results of every minion are written
};
void metering_salt_healthcheck(const MeteringSaltHealthcheckOptions& options);

struct MeteringProcessAllOptions {};
void metering_process_all(const MeteringProcessAllOptions& options);

struct MeteringReprocessOptions {};
void metering_reprocess(const MeteringReprocessOptions& options);

}  // namespace vela::doctor
