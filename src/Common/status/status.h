// What the last finished boot run achieved, read from "previous-state.json".
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Common/config/paths.h"
#include "Common/states/states.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::common::status {

// The layout of the file.
struct overallState {
  std::vector<morvath::common::states::StageState> State;

  static constexpr auto Fields() { return std::tuple{Field{"State", "state", &overallState::State}}; }
};

// Larger files are refused rather than read.
inline constexpr size_t kMaxStateFileBytes = 16 * 1024 * 1024;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<morvath::common::states::StoredStatus> GetOverallStageStatus() = 0;
  virtual Result<morvath::common::states::StoredStatus> GetStageStatus(morvath::common::config::Stage stage) = 0;
  virtual Result<morvath::common::states::StoredStatus> GetTaskStatus(const std::string& taskId) = 0;
};

// Reads the file anew for every question; keeps nothing between calls.
class StandardProvider final : public Provider {
 public:
  Result<morvath::common::states::StoredStatus> GetOverallStageStatus() override;
  Result<morvath::common::states::StoredStatus> GetStageStatus(morvath::common::config::Stage stage) override;
  Result<morvath::common::states::StoredStatus> GetTaskStatus(const std::string& taskId) override;
};

// Decodes the file's bytes: keys matched exactly, otherwise without regard to
// case; unknown keys and empty task entries ignored.
Result<overallState> DecodeOverallState(std::string_view json);
// The status of a whole run from its stages' statuses, in file order.
Result<morvath::common::states::StoredStatus> FoldStageStatuses(const std::vector<morvath::common::states::StageState>& stages);

}  // namespace morvath::common::status
