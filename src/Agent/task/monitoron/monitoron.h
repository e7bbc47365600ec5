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
  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeMonitorOn(const TaskInputs& inputs, Util& util);

}  // namespace morvath::agent::task::monitoron
