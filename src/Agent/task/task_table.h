// The table of tasks: one row per task with everything the agent knows of it
// outside its own folder (its name, the stages it may run in, the base event
// identifier of its entries in each stage, its frequency and its
// constructor). The constructor table, the list of names, the stage gate,
// the frequency gate and the task event identifiers are all read from it, so
// a new task costs its own folder and one row in registry.cpp.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "Agent/task/task.h"
#include "Dependencies/eventlogger/eventlogger.h"

namespace morvath::agent::task {

using morvath::dependencies::eventlogger::EventId;

// The base identifier of a task's event-log entries in one stage.
struct StageEvent {
  morvath::agent::Stage Stage;
  EventId Base = 0;
};

// The frequency of a task whose every input item must choose one.
inline constexpr std::string_view ChosenByInput = "";

struct TaskRow {
  // As the configuration writes it.
  std::string_view Name;
  // The stages the task may run in; in any other the engine skips it and
  // records "success".
  std::vector<morvath::agent::Stage> AllowedStages;
  // One base identifier per stage whose event table names the task; a stage
  // without one writes its entries with the base 0.
  std::vector<StageEvent> Events;
  // "once", "always" or ChosenByInput; an input item's choice
  // (Task::InputFrequency) comes first.
  std::string_view DefaultFrequency;
  Constructor Construct;
};

// Every task, in the order of the agent's constructor table.
std::span<const TaskRow> TaskRows();
// The row of a task name (compared exactly); null when no task has it.
const TaskRow* FindTaskRow(std::string_view name);

// Whether the task of that name may run in the stage; false for a name
// without a row.
bool IsAllowedStage(std::string_view name, morvath::agent::Stage stage);
// The base identifier of the task's entries in the stage; 0 when the task or
// the stage has none.
EventId TaskEventId(morvath::agent::Stage stage, std::string_view name);
// The frequency a created task runs with: its input item's, else its row's
// ("always" for a name without a row, as a task nothing restricts).
Frequency FrequencyOf(const TaskWithId& task);

}  // namespace morvath::agent::task
