/*
 * Carries the run's state across restarts. GetOverallState reads the state file back after a
 * reboot, or builds a fresh state with every table task "pending" and creates the file.
 * ResumeTaskEntry decides, for one entry, whether the walk passes it by, which status its task is
 * given and whether it has crossed the reboot limit. The save helpers change the state in memory
 * and then write the whole state through the file binding, so each status change is a full save.
 * SetStageAndTaskToStatus and ResetTasksThatRunAgain are built on those helpers.
 */
#include "Agent/stage/resume.h"

#include <algorithm>

#include "Agent/common/fault.h"
#include "Agent/task/task.h"
#include "Agent/task/task_table.h"
#include "Dependencies/util/util.h"
#include "Types/filesystem.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::stage {
namespace {

namespace config = morvath::common::config;
namespace states = morvath::common::states;
namespace task = morvath::agent::task;
using morvath::agent::state::OverallState;
using morvath::agent::state::StateFileBinding;

// Merges the in-memory change and the save into one status. The save runs only when the change
// succeeded, so a failed change is reported without writing anything, and either failure is logged
// with the same message naming the kind.
Status Saved(StateFileBinding& file, const OverallState& state, Status changed, std::string_view kind,
             types::Logger& logger) {
  if (changed) changed = file.Save(state);
  if (!changed) {
    Error err = Errorf("Error updating '%v' status in state file: %v", kind, changed.error());
    logger.Error(err);
    return Fail(std::move(err));
  }
  return Ok();
}

}  // namespace

std::vector<std::string> TaskIdsOf(const std::vector<task::TaskWithId>& tasks) {
  std::vector<std::string> ids;
  ids.reserve(tasks.size());
  for (const auto& t : tasks) ids.push_back(t.Id);
  return ids;
}

bool IsDone(const states::StoredStatus& status) { return status == TaskStatus::Failed || status == TaskStatus::Success; }

TaskStatus PreviousStatus(const states::StoredStatus& status) { return status.Known().value_or(TaskStatus::Pending); }

// The comparison is strict: with the limit of 5, a count of 5 still runs and a count of 6 fails.
bool ExceedsRebootLimit(const states::TaskState& entry) { return entry.RebootCount > kMaxRebootCount; }

Result<ResumedEntry> ResumeTaskEntry(OverallState& state, Stage stage, std::string_view id) {
  // An id the state has no entry for ends here with the state's error, before any count is raised.
  auto status = state.GetTaskStatus(id);
  if (!status) return Fail(status.error());
  ResumedEntry resumed;
  if (IsDone(*status)) {
    resumed.Skip = true;
    return resumed;
  }
  resumed.Previous = PreviousStatus(*status);
  // Only "running" means the machine restarted while the task ran, so only it raises the count;
  // "pending" and unrecognised texts run without one.
  resumed.CountRaised = *status == TaskStatus::Running;
  if (resumed.CountRaised) {
    // The count is raised before the entry is looked up and copied, so Entry and OverRebootLimit
    // both see the new count.
    if (auto st = state.AddRebootCount(id); !st) return Fail(st.error());
  }
  const states::StageState* stageEntry = state.FindStage(stage);
  const states::TaskState* entry = nullptr;
  if (stageEntry != nullptr) {
    const auto found = std::find_if(stageEntry->Tasks.begin(), stageEntry->Tasks.end(),
                                    [&](const states::TaskState& t) { return t.Id == id; });
    if (found != stageEntry->Tasks.end()) entry = &*found;
  }
  // The walk takes its ids from the stage's entry, and no update removes entries.
  if (entry == nullptr) throw morvath::agent::common::Fault(Sprintf("task entry %v vanished", id));
  resumed.Entry = *entry;
  resumed.OverRebootLimit = ExceedsRebootLimit(resumed.Entry);
  return resumed;
}

Status SaveStageStatus(StateFileBinding& file, OverallState& state, Stage stage, TaskStatus status,
                       types::Logger& logger) {
  return Saved(file, state, state.SetStageStatus(stage, status), "stage", logger);
}

Status SaveTaskStatus(StateFileBinding& file, OverallState& state, std::string_view id, TaskStatus status,
                      types::Logger& logger) {
  return Saved(file, state, state.SetTaskStatus(id, status), "task", logger);
}

Status SetStageAndTaskToStatus(StateFileBinding& file, OverallState& state, Stage stage, std::string_view taskName,
                               TaskStatus status, types::Logger& logger) {
  // A stage with no entry is left alone rather than reported, so resetting a task whose stage the
  // file lacks does nothing.
  if (state.FindStage(stage) == nullptr) return Ok();
  auto failed = [&](const Error& cause) {
    return Fail(Errorf("Error setting stage '%v' and task '%v' to status '%v': %v", config::StageText(stage), taskName,
                       states::StatusText(status), cause));
  };
  // The ids are taken into a local list before any save begins.
  const std::vector<std::string> ids = state.TaskIds(stage);
  // The stage is saved first; if that fails, no task entry has been changed or saved.
  if (auto st = SaveStageStatus(file, state, stage, status, logger); !st) return failed(st.error());
  for (const std::string& id : ids) {
    const auto parts = task::ParseTaskId(id);
    // An id that does not parse is passed over, as is any other task's; one name can match several
    // entries in the stage, and each is saved separately.
    if (!parts || parts->Name != taskName) continue;
    if (auto st = SaveTaskStatus(file, state, id, status, logger); !st) return failed(st.error());
  }
  return Ok();
}

void ResetTasksThatRunAgain(StateFileBinding& file, OverallState& state, types::Logger& logger) {
  for (const auto& row : task::TaskRows()) {
    // Only rows that name a stage to run again in are reset; each reset is independent, so one
    // failing does not stop the others.
    if (!row.Traits.RunsAgainAfterRestartIn) continue;
    // The helper has logged a failure; the entries stay as they were.
    (void)SetStageAndTaskToStatus(file, state, *row.Traits.RunsAgainAfterRestartIn, row.Name, TaskStatus::Pending,
                                  logger);
  }
}

Result<OverallState> GetOverallState(Util& util, StateFileBinding& file, const StageTaskTable& tasks) {
  const std::string& path = file.Path();
  auto info = util.File->Stat(path);
  if (!info) {
    // Only a missing file starts a fresh run; any other stat error fails rather than overwriting a
    // state that may exist.
    if (util.File->IsNotExist(info.error())) {
      util.Logger->Info("Detected fresh run of Morvath. File state.json doesn't exist.");
      return InitializeAgentState(util, file, tasks);
    }
    util.Logger->Errorf("Cannot detect %v presence.", path);
    return Fail(Errorf("State on state file returned error: %v", info.error()));
  }
  util.Logger->Info("Detected Morvath coming back from reboot.");
  auto state = file.Read(*util.Json);
  // A file that cannot be read or parsed ends the run with the read's error, with no fallback to a
  // fresh state.
  if (!state) return state;
  // Without them the run could never finish; the next save writes them.
  for (const Stage stage : state->AddMissingStages()) {
    util.Logger->Warnf("Stage:'%v' is missing from the state file; adding it as pending.", config::StageText(stage));
  }
  return state;
}

Result<OverallState> InitializeAgentState(Util& util, StateFileBinding& file, const StageTaskTable& tasks) {
  util.Logger->Info("Initialize agent state.");
  OverallState state = morvath::agent::state::NewOverallState();
  // Every entry is in the file's first version: a start cut off after a save
  // of only some of them would resume a run that never runs the rest.
  for (auto stage : config::AllStages) {
    const auto& stageTasks = TasksOfStage(tasks, stage);
    // A stage with no tasks in the table gets no entries here.
    if (stageTasks.empty()) continue;
    if (auto added = state.AddTaskEntries(stage, TaskIdsOf(stageTasks)); !added) {
      util.Logger->Errorf("Error initializing task %v: %w", stageTasks.front().Id, added.error());
      return Fail(added.error());
    }
  }
  const std::string& path = file.Path();
  util.Logger->Infof("Create %v", path);
  // The file is created only after every entry has been added, so a failure above leaves no file
  // behind.
  if (auto st = file.Create(state); !st) return Fail(st.error());
  util.Logger->Infof("%v created successfully", path);
  util.Logger->Info("Agent state initialized successfully.");
  return state;
}

}  // namespace morvath::agent::stage
