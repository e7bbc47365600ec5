// "setMonitorOn": the display never turns off, in every power scheme.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"

namespace morvath::agent::task::monitoron {

// No inputs.
struct MonitorOnInputs {
  static constexpr auto Fields() { return std::tuple{}; }
};

class MonitorOn : public Task {
 public:
  Result<morvath::common::states::Status> Execute(morvath::dependencies::util::Util& util, const morvath::common::states::Status& previous,
                                 const morvath::common::config::StageEnum& stage) override;
  std::vector<morvath::common::config::StageEnum> GetAllowedStages() const override;
  Frequency GetFrequency() const override;
};

Result<TaskList> InitializeMonitorOn(const TaskInputs& inputs, morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::task::monitoron
