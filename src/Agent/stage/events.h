// The event-log entries of the stage walk: a stage's or a task's status on
// top of its base identifier.
#pragma once

#include <string>
#include <string_view>

#include "Agent/names.h"
#include "Common/states/states.h"
#include "Dependencies/eventlogger/eventlogger.h"

namespace morvath::agent::stage {

using morvath::dependencies::eventlogger::EventId;

// What a status adds to a stage's or task's base event identifier.
EventId StatusEventOffset(TaskStatus status);

void LogStageStatus(Util& util, Stage stage, TaskStatus status);
void LogTaskStatus(Util& util, const morvath::common::states::TaskState& entry, TaskStatus status);
// The base identifier of a task id "<stage>-<task name>-<index>" as the state
// file holds it; 0 when its task has none in that stage.
EventId taskEvtIdFromTaskId(std::string_view id);
// "failed": an error entry; "running", "success": information; "pending": nothing.
void logExecutionStatue(Util& util, EventId id, const std::string& message, TaskStatus status);

}  // namespace morvath::agent::stage
