#pragma once
// The collection run: gather and plan, check the machine's resources, run the workspace pipeline.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "models/error.hpp"
#include "models/models.hpp"

namespace gleanix::processor {

// `labels` restricts the run to those entries (plus mandatory ones); empty selects all.
// `startTime` and `endTime` are milliseconds since the Unix epoch, 0 meaning no bound.
models::MaybeError CollectFiles(models::CollectorConfig config, const std::vector<std::string>& labels,
                                int64_t startTime, int64_t endTime);

// The same gathering and checks as CollectFiles, writing nothing: prints the plan on `out` (per
// workspace and label the files and counted bytes, the files that would be cut to their last
// lines, the archives that would be written). Fails with the error a real run would meet
// before it starts (no files, not enough disk space or memory).
models::MaybeError DryRun(models::CollectorConfig config, const std::vector<std::string>& labels, int64_t startTime,
                          int64_t endTime, std::ostream& out);

}  // namespace gleanix::processor
