#include "Agent/stage/stage.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "Agent/common/console.h"
#include "Agent/shutdown/shutdown.h"
#include "Agent/stage/bench.h"
#include "Agent/stage/boot_waits.h"
#include "Agent/stage/events.h"
#include "Agent/stage/ipconflict.h"
#include "Agent/stage/resume.h"
#include "Agent/stage/userdata.h"
#include "Agent/task/task_table.h"
#include "Common/config/paths.h"
#include "Common/scope/scope_exit.h"
#include "Dependencies/util/util.h"
#include "Telemetry/environment/environment.h"
#include "Telemetry/private/telemetry_logger.h"
#include "Types/filesystem.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::stage {
namespace {

namespace config = morvath::common::config;
namespace states = morvath::common::states;
namespace task = morvath::agent::task;
using morvath::agent::state::OverallState;

// The stages before the ready message, in walk order.
constexpr Stage PreReadyStages[] = {Stage::SysprepSpecialize, Stage::Boot, Stage::Network, Stage::PreReady};

// How a stage walk ended: a task asked for a restart, or a script reset the agent.
struct WalkResult {
  bool RebootRequested = false;
  bool AgentReset = false;
};

// The status a task ends with, and the error that made it "failed".
struct TaskOutcome {
  TaskStatus Status;
  MaybeError Err;
};

// The run's task list: every stage's tasks in stage order.
std::vector<task::TaskWithId> BuildTaskList(const StageTaskTable& table) {
  std::vector<task::TaskWithId> tasks;
  for (auto stage : config::AllStages) {
    const auto& list = TasksOfStage(table, stage);
    tasks.insert(tasks.end(), list.begin(), list.end());
  }
  return tasks;
}

// The telemetry lines on the console, before the ready message or a restart.
void WriteTelemetryLines(Util& util) {
  ReopenConsolePort(util);
  morvath::telemetry::environment::StandardEnvironment env;
  // Telemetry that cannot be written must not hold up the ready message.
  (void)morvath::telemetry::private_::FinalizeTelemetry(
      env, [&util](const std::string& line) { morvath::agent::common::WriteConsole(util, line); });
}

// The user-data stage is marked failed and only "postReady" runs.
std::vector<Stage> FailUserDataStage(Util& util, RunContext& run, OverallState& state, const Error& err) {
  util.Logger->Errorf("Failing user data stage and running remaining stages: %v", err);
  LogStageStatus(util, Stage::PostReadyUserData, TaskStatus::Failed);
  // SaveStageStatus has logged a failure; the run goes on regardless.
  (void)SaveStageStatus(run.StateFile, state, Stage::PostReadyUserData, TaskStatus::Failed, *util.Logger);
  return {Stage::PostReady};
}

bool RunIncomplete(const OverallState& state) {
  return std::any_of(state.State.begin(), state.State.end(), [](const states::StageState& s) {
    return s.Status == TaskStatus::Pending || s.Status == TaskStatus::Running;
  });
}

// The first complete run: the run-once marker, and the state moved aside.
Status CompleteRun(Util& util, RunContext& run) {
  const std::string& markerPath = run.StateFile.RunOncePath();
  const std::string& statePath = run.StateFile.Path();
  const std::string& previousPath = run.StateFile.PreviousPath();
  types::FileHandle marker;
  auto present = util.File->Stat(markerPath);
  if (present) {
    util.Logger->Infof("Run-once already exists: %v", markerPath);
  } else if (util.File->IsNotExist(present.error())) {
    util.Logger->Infof("Creating %v", markerPath);
    auto created = util.File->OpenFile(markerPath, types::kCreate | types::kReadWrite | types::kTruncate, 0666);
    if (!created) {
      util.Logger->Error(created.error());
      return Fail(created.error());
    }
    marker = *created;
    util.Logger->Infof("%v created successfully.", markerPath);
  } else {
    util.Logger->Errorf("Error checking run-once file: %w", present.error());
  }
  const morvath::common::scope::ScopeExit closeMarker([&util, &marker] {
    // An empty file: nothing was written that closing could lose.
    if (marker) (void)util.File->Close(marker);
  });

  util.Logger->Infof("Replace %v with %v", statePath, previousPath);
  if (auto moved = run.StateFile.MoveToPrevious(); !moved) {
    util.Logger->Error(moved.error());
    return moved;
  }
  const std::string done = Sprintf("Success: %v replaced %v", previousPath, statePath);
  util.Logger->Info(done);
  (void)util.Evtlog->Info(morvath::dependencies::eventlogger::GeneralEventId("replaceStateFile"), done);
  return Ok();
}

// ---------------------------------------------------------------- one task

// "once" and "always" until the run's run-once marker exists, then "always";
// none, and why, when the marker cannot be examined.
Result<bool> checkIfAllowedFrequency(const task::TaskWithId& task, types::FileSystem& fs,
                                     const std::string& markerPath) {
  auto marker = fs.Stat(markerPath);
  if (marker) return task::FrequencyOf(task) == task::Frequency::Always;
  if (fs.IsNotExist(marker.error())) return true;
  return Fail(marker.error());
}

Result<bool> checkIfAllowedToRun(const task::TaskWithId& task, Stage stage, types::FileSystem& fs,
                                 const std::string& markerPath) {
  auto frequency = checkIfAllowedFrequency(task, fs, markerPath);
  if (!frequency) return Fail(frequency.error());
  if (!*frequency) return false;
  return task::IsAllowedStage(task.Name, stage);
}

namespace {

// Why the gate kept a task out, and where it runs: the skip is recorded as a
// success, so the log is the one place that says the task did nothing.
std::string SkipReason(const task::TaskWithId& task, Stage stage, const std::string& markerPath) {
  const std::string stages = task::AllowedStagesText(task.Name);
  if (!task::IsAllowedStage(task.Name, stage)) {
    return Sprintf("Task %v is skipped because %v never runs in stage %v; it runs in: %v", task.Id, task.Name,
                   config::StageText(stage), stages);
  }
  // The gate keeps out no other task than one that runs once.
  return Sprintf("Task %v is skipped because it runs once and a run has completed since the image was made (%v "
                 "exists); it runs in: %v",
                 task.Id, markerPath, stages);
}

}  // namespace

// The stage and frequency gate, then the task's Execute. A task the gate
// keeps out counts as done ("success").
TaskOutcome RunTask(const task::TaskWithId& task, Util& util, Stage stage, const TaskStatus& previous,
                    const RunContext& run) {
  const TaskBench& bench = run.Bench;
  const std::string& markerPath = run.StateFile.RunOncePath();
  const TimePoint start = util.Clock->Now();
  const int64_t heap = HeapAllocatedBytes();
  const morvath::common::scope::ScopeExit benchAtEnd([&id = task.Id, &util, &bench, start, heap] {
    if (bench.Memory) bench.Memory(heap, id, util);
    if (bench.Time) bench.Time(start, id, util);
  });

  auto allowed = checkIfAllowedToRun(task, stage, *util.File, markerPath);
  if (!allowed) {
    return {TaskStatus::Failed, Errorf("failed to check whether task '%v' can run in stage '%v'", task.Id,
                                       config::StageText(stage))};
  }
  if (!*allowed) {
    util.Logger->Warnf("Skipping task %v", task.Id);
    util.Logger->Warn(SkipReason(task, stage, markerPath));
    return {TaskStatus::Success, std::nullopt};
  }
  auto status = task.Task->Execute(util, previous, stage);
  if (!status) return {TaskStatus::Failed, Errorf("failed to run task '%v': %v", task.Id, status.error())};
  return {*status, std::nullopt};
}

// One task entry of a stage pass, as ResumeTaskEntry found it: the reboot
// limit, "running", the task, its stored status and its event. A raised
// reboot count goes out with the status saved first.
Result<WalkResult> runAndUpdateTask(Util& util, RunContext& run, OverallState& state,
                                    const std::vector<task::TaskWithId>& tasks, Stage stage,
                                    const ResumedEntry& resumed) {
  const states::TaskState& entry = resumed.Entry;
  const auto found =
      std::find_if(tasks.begin(), tasks.end(), [&](const task::TaskWithId& t) { return t.Id == entry.Id; });
  if (found == tasks.end()) return Fail(Errorf("Task:'%v' isn't in the state file.", entry.Id));

  if (resumed.OverRebootLimit) {
    const std::string text = Sprintf("Task:'%v' exceeds maximum reboot limit:'%v'", entry.Id, entry.RebootCount);
    util.Logger->Error(text);
    (void)util.Evtlog->Error(task::TaskEventId(found->Stage, found->Name) + StatusEventOffset(TaskStatus::Failed), text);
    if (auto st = SaveTaskStatus(run.StateFile, state, entry.Id, TaskStatus::Failed, *util.Logger); !st) {
      return Fail(st.error());
    }
    return WalkResult{};
  }

  if (auto st = SaveTaskStatus(run.StateFile, state, entry.Id, TaskStatus::Running, *util.Logger); !st) {
    // A raised reboot count that is not on disk would let a task that keeps
    // restarting the machine run for ever: the run ends here.
    if (resumed.CountRaised) return Fail(st.error());
    util.Logger->Errorf("Error updating task status: %w", st.error());
  }
  TaskOutcome outcome = RunTask(*found, util, stage, resumed.Previous, run);
  if (outcome.Err) util.Logger->Errorf("Error running task: %v", *outcome.Err);

  const bool reset = run.StateFile.IsAgentReset();
  if (!reset) {
    // A status that cannot be stored stays "running": the task runs again
    // after a restart. SaveTaskStatus has logged it.
    (void)SaveTaskStatus(run.StateFile, state, entry.Id, outcome.Status, *util.Logger);
  }
  LogTaskStatus(util, entry, outcome.Status);
  return WalkResult{outcome.Status == TaskStatus::Running, reset};
}

// ---------------------------------------------------------------- the walk

// The user-data tasks join the run's list and the state, all entries with
// one save: many user-data tasks cost no more than one each.
Status AddUserDataTasks(Util& util, RunContext& run, OverallState& state, std::vector<task::TaskWithId>& tasks) {
  util.Logger->Info("Initialize user-data state.");
  const auto& userTasks = TasksOfStage(run.Tasks, Stage::PostReadyUserData);
  tasks.insert(tasks.end(), userTasks.begin(), userTasks.end());
  if (!userTasks.empty()) {
    auto added = state.AddTaskEntries(Stage::PostReadyUserData, TaskIdsOf(userTasks));
    Status st = added ? (*added > 0 ? run.StateFile.Save(state) : Ok()) : Status(Fail(added.error()));
    if (!st) {
      util.Logger->Errorf("Failed to initialize task %v: %w", userTasks.front().Id, st.error());
      return Fail(st.error());
    }
  }
  util.Logger->Info("User-data state initialized successfully.");
  return Ok();
}

// Runs the first of `stages` (after its wait), then the rest. `tasks` grows
// by the user-data tasks when "postReadyUserData" starts.
Result<WalkResult> runStagesRecursively(Util& util, RunContext& run, OverallState& state,
                                        std::vector<task::TaskWithId>& tasks, std::span<const Stage> stages) {
  for (const Stage name : stages) {
    auto current = state.GetStageStatus(name);
    if (!current) return Fail(current.error());
    waitForStageDependencies(util, name);

    TaskStatus final = TaskStatus::Success;
    if (*current == TaskStatus::Success) {
      util.Logger->Infof("Stage:'%v' ran successfully.", config::StageText(name));
    } else {
      if (auto st = SaveStageStatus(run.StateFile, state, name, TaskStatus::Running, *util.Logger); !st) {
        return Fail(st.error());
      }
      if (name == Stage::PostReadyUserData) {
        if (auto st = AddUserDataTasks(util, run, state, tasks); !st) return Fail(st.error());
      }
      // Entries of tasks the configuration no longer has cannot run: they
      // fail with a warning instead of stopping the run at every boot.
      std::set<std::string, std::less<>> configured;
      for (const auto& t : tasks) configured.insert(t.Id);
      const auto unconfigured = state.FailUnconfiguredTasks(name, configured, *util.Logger);
      if (!unconfigured.empty()) {
        if (auto st = run.StateFile.Save(state); !st) return Fail(st.error());
      }
      for (const auto& entry : unconfigured) LogTaskStatus(util, entry, TaskStatus::Failed);

      for (const std::string& id : state.TaskIds(name)) {
        auto resumed = ResumeTaskEntry(state, name, id);
        if (!resumed) return Fail(resumed.error());
        if (resumed->Skip) continue;
        // A raised count reaches the disk with the task's next status, in
        // one save, as nothing happens between the two.
        auto ran = runAndUpdateTask(util, run, state, tasks, name, *resumed);
        if (!ran) return Fail(ran.error());
        // The rest of the run belongs to the next boot (or, after a reset, to nobody).
        if (ran->RebootRequested || ran->AgentReset) return *ran;
      }

      for (const std::string& id : state.TaskIds(name)) {
        auto status = state.GetTaskStatus(id);
        if (!status) return Fail(status.error());
        if (*status == TaskStatus::Failed) final = TaskStatus::Failed;
      }
      if (auto st = SaveStageStatus(run.StateFile, state, name, final, *util.Logger); !st) return Fail(st.error());
      util.Logger->Infof("Stage: %v completed.", config::StageText(name));
    }
    LogStageStatus(util, name, final);
  }
  return WalkResult{};
}

}  // namespace

TaskBench StandardTaskBench() { return {BenchmarkMemory, BenchmarkTask}; }

Status ExecuteStages(Util& util) {
  RunContext run;
  return ExecuteStages(util, run);
}

Status ExecuteStages(Util& util, RunContext& run) {
  // The run's state file is read, written and moved aside through the run's
  // own file system, the one that GetOverallState looks for it in.
  run.StateFile = morvath::agent::state::StateFileBinding(config::Paths().StateFilePath, util.File);
  const morvath::agent::state::ScopedStateFile stateFile(&run.StateFile);
  // The reading stays lenient, but nothing it passes over goes unsaid.
  LoadNotes notes;
  auto loaded = Initialize(util, run.Environment, run.Tasks, &notes);
  LogPassedOver(*util.Logger, notes);
  if (!loaded) return loaded;
  std::vector<task::TaskWithId> tasks = BuildTaskList(run.Tasks);
  auto state = GetOverallState(util, run.StateFile, run.Tasks);
  if (!state) return Fail(state.error());
  ResetTasksThatRunAgain(run.StateFile, *state, *util.Logger);

  auto walk = runStagesRecursively(util, run, *state, tasks, PreReadyStages);
  if (!walk) return Fail(Errorf("Failed in stages that run before the Windows ready message: %w", walk.error()));
  WalkResult flags = *walk;

  if (flags.RebootRequested || flags.AgentReset) {
    WriteTelemetryLines(util);
  } else {
    auto postReady = getPostReadyStagesWithUserdata(util, run.Environment, run.Tasks);
    checkForIpConflicts(util);
    WriteTelemetryLines(util);
    SendWindowsReady(util);
    const std::vector<Stage> stages =
        postReady ? *postReady : FailUserDataStage(util, run, *state, postReady.error());
    auto after = runStagesRecursively(util, run, *state, tasks, stages);
    if (!after) return Fail(Errorf("Failed in stages that run after the Windows ready message: %w", after.error()));
    flags = *after;
  }

  if (flags.AgentReset) HandleAgentReset(util);
  if (flags.RebootRequested) {
    util.Logger->Info("Start rebooting...");
    if (auto restarted = morvath::agent::shutdown::shutdownImmediatelyHelper(morvath::agent::shutdown::RestartFlag);
        !restarted) {
      return Fail(Errorf("Failed to reboot instance: %w", restarted.error()));
    }
  }
  // After a reset nothing more is written: the agent starts over.
  if (flags.AgentReset) return Ok();
  if (RunIncomplete(*state)) return Ok();
  return CompleteRun(util, run);
}

}  // namespace morvath::agent::stage
