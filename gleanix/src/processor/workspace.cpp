#include "processor/workspace.hpp"

namespace gleanix::processor {

models::MaybeError ProcessWorkspaces(const std::vector<models::Workspace>& plan, const std::string& outputFolder,
                                     const models::CollectorConfig& config) {
  return std::nullopt;
}

}  // namespace gleanix::processor
