/*
 * Builds and runs the display-always-on task: initialization yields exactly one task, and each run
 * asks a newly made power manager to keep the monitor on, logging before and after.
 */
#include "Agent/task/monitoron/monitoron.h"

#include "Agent/task/decode.h"
#include "Agent/task/power_manager.h"
#include "Dependencies/util/util.h"
#include "Sys/power/power.h"
#include "Types/logger.h"

namespace morvath::agent::task::monitoron {

Result<TaskList> InitializeMonitorOn(const TaskInputs& inputs, Util&) {
  MonitorOnInputs decoded;
  // Decoding into a struct with no fields still rejects malformed input text, so nothing is built
  // for it.
  if (auto st = DecodeInputs(inputs, decoded); !st) return Fail(st.error());
  return TaskList{std::make_shared<MonitorOn>()};
}

Result<TaskStatus> MonitorOn::Execute(Util& util, const TaskStatus&, const Stage&) {
  util.Logger->Info("Set monitor to always on.");
  auto manager = NewTaskPowerManager();
  if (auto st = manager->SetMonitorAlwaysOn(); !st) return Fail(st.error());
  util.Logger->Info("Successfully set monitor to always on.");
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::monitoron
