#pragma once
// The collection run: gather and plan, check the machine's resources, run the workspace pipeline.
#include <cstdint>
#include <string>
#include <vector>

#include "models/error.hpp"
#include "models/models.hpp"

namespace gleanix::processor {

// `labels` restricts the run to those entries (plus mandatory ones); empty selects all.
// `startTime` and `endTime` are milliseconds since the Unix epoch, 0 meaning no bound.
models::MaybeError CollectFiles(models::CollectorConfig config, const std::vector<std::string>& labels,
                                int64_t startTime, int64_t endTime);

}  // namespace gleanix::processor
