// The task table: one row per task with everything the agent knows of it
// outside its own folder (its name, the stages it may run in, the base event
// identifier of its entries in each stage, its frequency, its constructor,
// whether only the built-in document may schedule it and whether it runs
// again after every restart). The constructor table, the list of names, the
// built-in-only skip, the stage gate, the frequency gate, the resume rules,
// the task event identifiers and what `validate` says of a task's stage are
// all read from it, so a new task costs its own folder and one row in
// task_table.cpp.
#pragma once

#include <optional>
#include <span>
#include <string>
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
inline constexpr std::optional<Frequency> ChosenByInput = std::nullopt;

// What sets a task apart from the others, beside its stages and frequency.
struct TaskTraits {
  // Only the built-in document schedules it: the agent configuration and the
  // user data naming it are skipped without a message.
  bool BuiltInOnly = false;
  // The stage whose entries of this task, and the stage itself, are set back
  // to "pending" when a run resumes after a restart, so that the task runs
  // again at every boot; none for a task that runs once per run.
  std::optional<morvath::agent::Stage> RunsAgainAfterRestartIn;
};

struct TaskRow {
  // As the configuration writes it.
  std::string_view Name;
  // The stages the task may run in; in any other the engine skips it and
  // records "success".
  std::vector<morvath::agent::Stage> AllowedStages;
  // One base identifier per stage whose event table names the task; a stage
  // without one writes its entries with the base 0.
  std::vector<StageEvent> Events;
  // Once, Always or ChosenByInput; an input item's choice
  // (Task::InputFrequency) comes first.
  std::optional<Frequency> DefaultFrequency;
  Constructor Construct;
  TaskTraits Traits = {};
};

// Every task, in the order of the agent's constructor table.
std::span<const TaskRow> TaskRows();
// The row of a task name (compared exactly); null when no task has it.
const TaskRow* FindTaskRow(std::string_view name);

// Whether only the built-in document may schedule the task of that name (a
// public source naming one is skipped without a message); false for a name
// without a row.
bool IsBuiltInOnlyTask(std::string_view name);
// Whether the task of that name may run in the stage; false for a name
// without a row.
bool IsAllowedStage(std::string_view name, morvath::agent::Stage stage);
// The stages the task of that name may run in, in walk order, as messages
// name them: "postReady, postReadyUserData"; empty for a name without a row.
std::string AllowedStagesText(std::string_view name);
// The base identifier of the task's entries in the stage; 0 when the task or
// the stage has none.
EventId TaskEventId(morvath::agent::Stage stage, std::string_view name);
// The frequency a created task runs with: its input item's, else its row's
// ("always" for a name without a row, as a task nothing restricts).
Frequency FrequencyOf(const TaskWithId& task);

}  // namespace morvath::agent::task
