/*
 * Turns a stage's or task's status into an event-log entry. The entry's id is the base identifier
 * plus the status offset, and its text names the stage or task and the status. logExecutionStatue
 * then picks the entry's kind from the status.
 */
#include "Agent/stage/events.h"

#include "Agent/task/task.h"
#include "Agent/task/task_table.h"
#include "Dependencies/util/util.h"
#include "Types/format.h"

namespace morvath::agent::stage {
namespace {
namespace config = morvath::common::config;
namespace states = morvath::common::states;
namespace task = morvath::agent::task;
}  // namespace

// Pending and Running share offset 1 and Failed takes 3, so a failed stage with base id B logs as
// B+3. Success, and any value the switch does not list, falls through to 0.
EventId StatusEventOffset(TaskStatus status) {
  switch (status) {
    case TaskStatus::Pending:
    case TaskStatus::Running:
      return 1;
    case TaskStatus::Failed:
      return 3;
    case TaskStatus::Success:
      break;
  }
  return 0;
}

void LogStageStatus(Util& util, Stage stage, TaskStatus status) {
  const EventId id = morvath::dependencies::eventlogger::StageEventId(stage) + StatusEventOffset(status);
  logExecutionStatue(util, id, Sprintf("Stage:%v has status %v", config::StageText(stage), states::StatusText(status)),
                     status);
}

void LogTaskStatus(Util& util, const states::TaskState& entry, TaskStatus status) {
  // When the task id gives no base identifier, the entry's id is just the offset, for example 3
  // for a failed task.
  const EventId id = taskEvtIdFromTaskId(entry.Id) + StatusEventOffset(status);
  logExecutionStatue(util, id, Sprintf("Task:%v has status %v", entry.Id, states::StatusText(status)), status);
}

// An id that does not parse, or whose stage part names no known stage, gives 0 before any task
// lookup.
EventId taskEvtIdFromTaskId(std::string_view id) {
  const auto parts = task::ParseTaskId(id);
  const auto stage = parts ? config::ParseStage(parts->Stage) : std::nullopt;
  return stage ? task::TaskEventId(*stage, parts->Name) : 0;
}

void logExecutionStatue(Util& util, EventId id, const std::string& message, TaskStatus status) {
  // An entry that cannot be written is no reason to stop the run.
  if (status == TaskStatus::Failed) {
    (void)util.Evtlog->Error(id, message);
  } else if (status == TaskStatus::Running || status == TaskStatus::Success) {
    (void)util.Evtlog->Info(id, message);
  }
}

}  // namespace morvath::agent::stage
