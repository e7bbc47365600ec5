// The progress records of a boot run, as kept in "state.json".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Common/config/paths.h"
#include "Types/record.h"

namespace morvath::common::states {

using Status = std::string;
inline constexpr std::string_view Pending = "pending";  // not yet run
inline constexpr std::string_view Running = "running";  // started, waiting for a reboot
inline constexpr std::string_view Success = "success";
inline constexpr std::string_view Failed = "failed";

struct TaskState {
  std::string Id;  // stage name, task name and index joined by "-"
  int64_t RebootCount = 0;
  morvath::common::states::Status Status;

  static constexpr auto Fields() {
    return std::tuple{Field{"Id", "id", &TaskState::Id}, Field{"RebootCount", "rebootCount", &TaskState::RebootCount},
                      Field{"Status", "status", &TaskState::Status}};
  }
  // {Id: boot-extendRootPartition-0, RebootCount: 0, Status: success}
  std::string String() const;
  std::string ToString() const { return String(); }
};

struct StageState {
  morvath::common::config::StageEnum Stage;
  morvath::common::states::Status Status;
  std::vector<TaskState> Tasks;

  static constexpr auto Fields() {
    return std::tuple{Field{"Stage", "stage", &StageState::Stage}, Field{"Status", "status", &StageState::Status},
                      Field{"Tasks", "tasks", &StageState::Tasks}};
  }
  // {Stage: boot, Status: success, Tasks: [{Id: ..., ...}, ...]}
  std::string String() const;
  std::string ToString() const { return String(); }
};

}  // namespace morvath::common::states
