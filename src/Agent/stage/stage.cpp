#include "Agent/stage/stage.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "Agent/common/fault.h"
#include "Agent/shutdown/shutdown.h"
#include "Agent/stage/bench.h"
#include "Agent/stage/boot_waits.h"
#include "Agent/stage/userdata.h"
#include "Agent/task/console.h"
#include "Agent/task/task_table.h"
#include "Agent/task/tpm_setup.h"
#include "Common/config/paths.h"
#include "Common/scope/scope_exit.h"
#include "Types/format.h"
#include "Telemetry/environment/environment.h"
#include "Dependencies/util/util.h"
#include "Sys/imds/provider.h"
#include "Sys/serialport/serialport.h"
#include "Sys/wmi/provider.h"
#include "Telemetry/private/telemetry_logger.h"
#include "Telemetry/telemetry.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::agent::stage {
namespace {

namespace config = morvath::common::config;
namespace states = morvath::common::states;
namespace task = morvath::agent::task;
using morvath::agent::state::OverallState;

bool IsDone(const states::StoredStatus& status) { return status == TaskStatus::Failed || status == TaskStatus::Success; }

// The run's task list: every stage's tasks in stage order.
std::vector<task::TaskWithId> BuildTaskList(const StageTaskTable& table) {
  std::vector<task::TaskWithId> tasks;
  for (auto stage : config::AllStages) {
    const auto& list = TasksOfStage(table, stage);
    tasks.insert(tasks.end(), list.begin(), list.end());
  }
  return tasks;
}

const states::StageState* FindStage(const OverallState& state, Stage name) {
  for (const auto& s : state.State)
    if (s.Stage == name) return &s;
  return nullptr;
}

std::vector<std::string> TaskIdsOf(const OverallState& state, Stage stage) {
  std::vector<std::string> ids;
  if (const auto* s = FindStage(state, stage)) {
    for (const auto& t : s->Tasks) ids.push_back(t.Id);
  }
  return ids;
}

std::vector<std::string> IdsOf(const std::vector<task::TaskWithId>& tasks) {
  std::vector<std::string> ids;
  ids.reserve(tasks.size());
  for (const auto& t : tasks) ids.push_back(t.Id);
  return ids;
}

StatusUpdate StageUpdate(OverallState& state, Stage stage) {
  return [&state, stage](TaskStatus status) { return state.UpdateStageStatus(stage, status); };
}
StatusUpdate TaskUpdate(OverallState& state, std::string_view id) {
  return [&state, id](TaskStatus status) { return state.UpdateTaskStatus(id, status); };
}

// The telemetry lines on the console, before the ready message or a restart.
void WriteTelemetryLines(Util& util) {
  ReopenConsolePort(util);
  morvath::telemetry::environment::StandardEnvironment env;
  // Telemetry that cannot be written must not hold up the ready message.
  (void)morvath::telemetry::private_::FinalizeTelemetry(
      env, [&util](const std::string& line) { task::WriteConsole(util, line); });
}

// The user-data stage is marked failed and only "postReady" runs.
std::vector<Stage> FailUserDataStage(Util& util, OverallState& state, const Error& err) {
  util.Logger->Errorf("Failing user data stage and running remaining stages: %v", err);
  LogStageStatus(util, Stage::PostReadyUserData, TaskStatus::Failed);
  // updateStatusHelper has logged a failure; the run goes on regardless.
  (void)updateStatusHelper(StageUpdate(state, Stage::PostReadyUserData), "stage", TaskStatus::Failed, *util.Logger);
  return {Stage::PostReady};
}

bool RunIncomplete(const OverallState& state) {
  return std::any_of(state.State.begin(), state.State.end(), [](const states::StageState& s) {
    return s.Status == TaskStatus::Pending || s.Status == TaskStatus::Running;
  });
}

// The first complete run: the run-once marker, and the state moved aside.
Status CompleteRun(Util& util) {
  const auto& paths = config::Paths();
  types::FileHandle marker;
  auto present = util.File->Stat(paths.RunOnceMarkerPath);
  if (present) {
    util.Logger->Infof("Run-once already exists: %v", paths.RunOnceMarkerPath);
  } else if (util.File->IsNotExist(present.error())) {
    util.Logger->Infof("Creating %v", paths.RunOnceMarkerPath);
    auto created = util.File->OpenFile(paths.RunOnceMarkerPath, types::kCreate | types::kReadWrite | types::kTruncate, 0666);
    if (!created) {
      util.Logger->Error(created.error());
      return Fail(created.error());
    }
    marker = *created;
    util.Logger->Infof("%v created successfully.", paths.RunOnceMarkerPath);
  } else {
    util.Logger->Errorf("Error checking run-once file: %w", present.error());
  }
  const morvath::common::scope::ScopeExit closeMarker([&util, &marker] {
    // An empty file: nothing was written that closing could lose.
    if (marker) (void)util.File->Close(marker);
  });

  util.Logger->Infof("Replace %v with %v", paths.StateFilePath, paths.PreviousStateFilePath);
  if (auto moved = processStateFile(); !moved) {
    util.Logger->Error(moved.error());
    return moved;
  }
  const std::string done = Sprintf("Success: %v replaced %v", paths.PreviousStateFilePath, paths.StateFilePath);
  util.Logger->Info(done);
  (void)util.Evtlog->Info(morvath::dependencies::eventlogger::GeneralEventId("replaceStateFile"), done);
  return Ok();
}

bool ParseDigits(std::string_view text, int& out) {
  if (text.empty()) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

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

TaskBench StandardTaskBench() { return {BenchmarkMemory, BenchmarkTask}; }

// ---------------------------------------------------------------- the run

Status ExecuteStages(Util& util) {
  RunContext run;
  return ExecuteStages(util, run);
}

Status ExecuteStages(Util& util, RunContext& run) {
  // The run's state file is read, written and moved aside through the run's
  // own file system, the one that GetOverallState looks for it in.
  run.StateFile = morvath::agent::state::StateFileBinding({config::Paths().StateFilePath, util.File});
  const morvath::agent::state::ScopedStateFile stateFile(&run.StateFile);
  if (auto loaded = Initialize(util, run.Environment, run.Tasks); !loaded) return loaded;
  std::vector<task::TaskWithId> tasks = BuildTaskList(run.Tasks);
  auto state = GetOverallState(util, run.Tasks);
  if (!state) return Fail(state.error());

  // Some tasks run again after every restart (routes are added again). A
  // failure is logged by the helper and leaves the entries as they were.
  for (const auto& row : task::TaskRows()) {
    if (!row.Traits.RunsAgainAfterRestartIn) continue;
    (void)SetStageAndTaskToStatus(*state, *row.Traits.RunsAgainAfterRestartIn, row.Name, TaskStatus::Pending,
                                  *util.Logger);
  }

  auto walk = runStagesRecursively(util, run, *state, tasks, PreReadyStages);
  if (!walk) return Fail(Errorf("Failed in stages that run before the Windows ready message: %w", walk.error()));
  WalkResult flags = *walk;

  if (flags.RebootRequested || flags.AgentReset) {
    WriteTelemetryLines(util);
  } else {
    auto postReady = getPostReadyStagesWithUserdata(util, run, *state);
    checkForIpConflicts(util);
    WriteTelemetryLines(util);
    SendWindowsReady(util);
    const std::vector<Stage> stages =
        postReady ? *postReady : FailUserDataStage(util, *state, postReady.error());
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
  return CompleteRun(util);
}

Result<WalkResult> runStagesRecursively(Util& util, const RunContext& run, OverallState& state,
                                        std::vector<task::TaskWithId>& tasks,
                                        std::span<const Stage> stages) {
  for (const Stage name : stages) {
    auto current = state.GetStageStatus(name);
    if (!current) return Fail(current.error());
    waitForStageDependencies(util, name);

    TaskStatus final = TaskStatus::Success;
    if (*current == TaskStatus::Success) {
      util.Logger->Infof("Stage:'%v' ran successfully.", config::StageText(name));
    } else {
      if (auto st = updateStatusHelper(StageUpdate(state, name), "stage", TaskStatus::Running, *util.Logger); !st) {
        return Fail(st.error());
      }
      if (name == Stage::PostReadyUserData) {
        util.Logger->Info("Initialize user-data state.");
        const auto& userTasks = TasksOfStage(run.Tasks, name);
        tasks.insert(tasks.end(), userTasks.begin(), userTasks.end());
        // All entries with one save: many user-data tasks cost no more than one each.
        if (!userTasks.empty()) {
          if (auto st = state.InitializeTaskStates(name, IdsOf(userTasks)); !st) {
            util.Logger->Errorf("Failed to initialize task %v: %w", userTasks.front().Id, st.error());
            return Fail(st.error());
          }
        }
        util.Logger->Info("User-data state initialized successfully.");
      }
      // Entries of tasks the configuration no longer has cannot run: they
      // fail with a warning instead of stopping the run at every boot.
      std::set<std::string, std::less<>> configured;
      for (const auto& t : tasks) configured.insert(t.Id);
      auto unconfigured = state.FailUnconfiguredTasks(name, configured, *util.Logger);
      if (!unconfigured) return Fail(unconfigured.error());
      for (const auto& entry : *unconfigured) LogTaskStatus(util, entry, TaskStatus::Failed);

      for (const std::string& id : TaskIdsOf(state, name)) {
        auto status = state.GetTaskStatus(id);
        if (!status) return Fail(status.error());
        if (IsDone(*status)) continue;
        if (*status == TaskStatus::Running) {
          if (auto st = state.UpdateTaskRebootCount(id); !st) return Fail(st.error());
        }
        const states::StageState* stageEntry = FindStage(state, name);
        const auto entry = std::find_if(stageEntry->Tasks.begin(), stageEntry->Tasks.end(),
                                        [&](const states::TaskState& t) { return t.Id == id; });
        // The entry was read a moment ago and no update removes entries.
        if (entry == stageEntry->Tasks.end()) throw morvath::agent::common::Fault(Sprintf("task entry %v vanished", id));
        // Copies: the update calls below change the state they come from.
        const states::TaskState entryCopy = *entry;
        // A stored text that names no status is a task not yet run.
        auto ran = runAndUpdateTask(util, run, state, tasks, name, entryCopy,
                                    status->Known().value_or(TaskStatus::Pending));
        if (!ran) return Fail(ran.error());
        // The rest of the run belongs to the next boot (or, after a reset, to nobody).
        if (ran->RebootRequested || ran->AgentReset) return *ran;
      }

      for (const std::string& id : TaskIdsOf(state, name)) {
        auto status = state.GetTaskStatus(id);
        if (!status) return Fail(status.error());
        if (*status == TaskStatus::Failed) final = TaskStatus::Failed;
      }
      if (auto st = updateStatusHelper(StageUpdate(state, name), "stage", final, *util.Logger); !st) {
        return Fail(st.error());
      }
      util.Logger->Infof("Stage: %v completed.", config::StageText(name));
    }
    LogStageStatus(util, name, final);
  }
  return WalkResult{};
}

Result<WalkResult> runAndUpdateTask(Util& util, const RunContext& run, OverallState& state,
                                    const std::vector<task::TaskWithId>& tasks,
                                    Stage stage, const states::TaskState& entry, const TaskStatus& previous) {
  const auto found =
      std::find_if(tasks.begin(), tasks.end(), [&](const task::TaskWithId& t) { return t.Id == entry.Id; });
  if (found == tasks.end()) return Fail(Errorf("Task:'%v' isn't in the state file.", entry.Id));

  if (entry.RebootCount > kMaxRebootCount) {
    const std::string text = Sprintf("Task:'%v' exceeds maximum reboot limit:'%v'", entry.Id, entry.RebootCount);
    util.Logger->Error(text);
    (void)util.Evtlog->Error(task::TaskEventId(found->Stage, found->Name) + StatusEventOffset(TaskStatus::Failed), text);
    if (auto st = updateStatusHelper(TaskUpdate(state, entry.Id), "task", TaskStatus::Failed, *util.Logger); !st) {
      return Fail(st.error());
    }
    return WalkResult{};
  }

  if (auto st = updateStatusHelper(TaskUpdate(state, entry.Id), "task", TaskStatus::Running, *util.Logger); !st) {
    util.Logger->Errorf("Error updating task status: %w", st.error());
  }
  TaskOutcome outcome = RunTask(*found, util, stage, previous, run.Bench);
  if (outcome.Err) util.Logger->Errorf("Error running task: %v", *outcome.Err);

  const bool reset = morvath::agent::state::IsAgentReset();
  if (!reset) {
    // A status that cannot be stored stays "running": the task runs again
    // after a restart. The helper has logged it.
    (void)updateStatusHelper(TaskUpdate(state, entry.Id), "task", outcome.Status, *util.Logger);
  }
  LogTaskStatus(util, entry, outcome.Status);
  return WalkResult{outcome.Status == TaskStatus::Running, reset};
}

TaskOutcome RunTask(const task::TaskWithId& task, Util& util, Stage stage, const TaskStatus& previous,
                    const TaskBench& bench) {
  const TimePoint start = util.Clock->Now();
  const int64_t heap = HeapAllocatedBytes();
  const morvath::common::scope::ScopeExit benchAtEnd([&id = task.Id, &util, &bench, start, heap] {
    if (bench.Memory) bench.Memory(heap, id, util);
    if (bench.Time) bench.Time(start, id, util);
  });

  auto allowed = checkIfAllowedToRun(task, stage, *util.File);
  if (!allowed) {
    return {TaskStatus::Failed, Errorf("failed to check whether task '%v' can run in stage '%v'", task.Id,
                                       config::StageText(stage))};
  }
  if (!*allowed) {
    util.Logger->Warnf("Skipping task %v", task.Id);
    return {TaskStatus::Success, std::nullopt};
  }
  auto status = task.Task->Execute(util, previous, stage);
  if (!status) return {TaskStatus::Failed, Errorf("failed to run task '%v': %v", task.Id, status.error())};
  return {*status, std::nullopt};
}

Result<bool> checkIfAllowedToRun(const task::TaskWithId& task, Stage stage, types::FileSystem& fs) {
  auto frequency = checkIfAllowedFrequency(task, fs);
  if (!frequency) return Fail(frequency.error());
  if (!*frequency) return false;
  return task::IsAllowedStage(task.Name, stage);
}

Result<bool> checkIfAllowedFrequency(const task::TaskWithId& task, types::FileSystem& fs) {
  AllowedFrequencies allowed = getAllowedFrequency(fs);
  if (allowed.Err) return Fail(*allowed.Err);
  return std::ranges::find(allowed.Values, task::FrequencyOf(task)) != allowed.Values.end();
}

AllowedFrequencies getAllowedFrequency(types::FileSystem& fs) {
  auto marker = fs.Stat(config::Paths().RunOnceMarkerPath);
  using task::Frequency;
  if (marker) return {{Frequency::Always}, std::nullopt};
  if (fs.IsNotExist(marker.error())) return {{Frequency::Once, Frequency::Always}, std::nullopt};
  return {{}, marker.error()};
}

// ---------------------------------------------------------------- events

void LogStageStatus(Util& util, Stage stage, TaskStatus status) {
  const EventId id = morvath::dependencies::eventlogger::StageEventId(stage) + StatusEventOffset(status);
  logExecutionStatue(util, id, Sprintf("Stage:%v has status %v", config::StageText(stage), states::StatusText(status)),
                     status);
}

void LogTaskStatus(Util& util, const states::TaskState& entry, TaskStatus status) {
  const EventId id = taskEvtIdFromTaskId(entry.Id) + StatusEventOffset(status);
  logExecutionStatue(util, id, Sprintf("Task:%v has status %v", entry.Id, states::StatusText(status)), status);
}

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

// ---------------------------------------------------------------- state

Status updateStatusHelper(const StatusUpdate& update, std::string_view kind, TaskStatus status,
                          types::Logger& logger) {
  if (auto st = update(status); !st) {
    Error err = Errorf("Error updating '%v' status in state file: %v", kind, st.error());
    logger.Error(err);
    return Fail(std::move(err));
  }
  return Ok();
}

Status SetStageAndTaskToStatus(OverallState& state, Stage stage, std::string_view taskName,
                               TaskStatus status, types::Logger& logger) {
  if (FindStage(state, stage) == nullptr) return Ok();
  auto failed = [&](const Error& cause) {
    return Fail(Errorf("Error setting stage '%v' and task '%v' to status '%v': %v", config::StageText(stage), taskName,
                       states::StatusText(status), cause));
  };
  if (auto st = updateStatusHelper(StageUpdate(state, stage), "stage", status, logger); !st) return failed(st.error());
  for (const std::string& id : TaskIdsOf(state, stage)) {
    const auto parts = task::ParseTaskId(id);
    if (!parts || parts->Name != taskName) continue;
    if (auto st = updateStatusHelper(TaskUpdate(state, id), "task", status, logger); !st) return failed(st.error());
  }
  return Ok();
}

Result<OverallState> GetOverallState(Util& util, const StageTaskTable& tasks) {
  const std::string& path = config::Paths().StateFilePath;
  auto info = util.File->Stat(path);
  if (!info) {
    if (util.File->IsNotExist(info.error())) {
      util.Logger->Info("Detected fresh run of Morvath. File state.json doesn't exist.");
      return InitializeAgentState(util, tasks);
    }
    util.Logger->Errorf("Cannot detect %v presence.", path);
    return Fail(Errorf("State on state file returned error: %v", info.error()));
  }
  util.Logger->Info("Detected Morvath coming back from reboot.");
  auto state = morvath::agent::state::GetStateFromStateFile(*util.Json);
  if (!state) return state;
  // Without them the run could never finish; the next save writes them.
  for (const Stage stage : state->AddMissingStages()) {
    util.Logger->Warnf("Stage:'%v' is missing from the state file; adding it as pending.", config::StageText(stage));
  }
  return state;
}

Result<OverallState> InitializeAgentState(Util& util, const StageTaskTable& tasks) {
  util.Logger->Info("Initialize agent state.");
  OverallState state = morvath::agent::state::NewOverallState();
  // Every entry is in the file's first version: a start cut off after a save
  // of only some of them would resume a run that never runs the rest.
  for (auto stage : config::AllStages) {
    const auto& stageTasks = TasksOfStage(tasks, stage);
    if (stageTasks.empty()) continue;
    if (auto added = state.AddTaskEntries(stage, IdsOf(stageTasks)); !added) {
      util.Logger->Errorf("Error initializing task %v: %w", stageTasks.front().Id, added.error());
      return Fail(added.error());
    }
  }
  const std::string& path = config::Paths().StateFilePath;
  util.Logger->Infof("Create %v", path);
  if (auto st = morvath::agent::state::CreateStateFile(state); !st) return Fail(st.error());
  util.Logger->Infof("%v created successfully", path);
  util.Logger->Info("Agent state initialized successfully.");
  return state;
}

Status processStateFile() { return morvath::agent::state::MoveToPreviousStateFile(); }

// ---------------------------------------------------------------- around the ready message

void waitForStageDependencies(Util& util, Stage stage) {
  switch (stage) {
    case Stage::Boot:
      WaitSysprep(util);
      break;
    case Stage::Network:
      WaitPrimaryNic(util);
      break;
    case Stage::PreReady:
      WaitMetadata(util);
      break;
    case Stage::PostReadyUserData:
      task::WaitInitializeTpmProcess(util);
      break;
    case Stage::SysprepSpecialize:
    case Stage::PostReady:
      break;
  }
}

Result<std::vector<Stage>> getPostReadyStagesWithUserdata(Util& util, RunContext& run, OverallState&) {
  const std::vector<Stage> defaultOrder = {Stage::PostReadyUserData, Stage::PostReady};
  auto format = [&util](std::string_view word) { task::WriteConsole(util, Sprintf("User data format: %s", word)); };

  if (util.Imds->IsDisabled()) {
    util.Logger->Info("Metadata is not enabled for this instance. Skip running user data.");
    format(MetadataNotEnabledFormat);
    return defaultOrder;
  }
  std::string content;
  auto reply = util.Imds->GetUserData();
  if (reply.Err) {
    format(MetadataErrorFormat);
    return Fail(Errorf("Failed to get user data: %w",
                       Errorf("Failed to get user data from Metadata service: %w", *reply.Err)));
  }
  if (reply.Resp && reply.Resp->StatusCode == 404) {
    util.Logger->Info("User data was not provided. Skip running user data.");
  } else if (reply.Value.empty()) {
    util.Logger->Info("User data is empty.");
  } else {
    auto extracted = ExtractUserdataContent(util, reply.Value);
    if (!extracted) {
      format(NotExtractableFormat);
      return Fail(Errorf("Failed to get user data: %w", Errorf("Failed to extract user data: %w", extracted.error())));
    }
    content = std::move(*extracted);
  }
  if (content.empty()) {
    format(NoUserDataFormat);
    return defaultOrder;
  }
  auto loaded = LoadTasksFromUserData(util, content, run.Environment, run.Tasks);
  if (!loaded) {
    format(NotLoadableFormat);
    return Fail(Errorf("Failed to load tasks from user data: %w", loaded.error()));
  }
  format(*loaded);
  if (*loaded == YamlFormat("1.0")) {
    return std::vector<Stage>{Stage::PostReady, Stage::PostReadyUserData};
  }
  return defaultOrder;
}

Result<std::string> BootTimeForQuery(std::string_view text) {
  // yyyymmddHHMMSS.mmmmmmsUUU: the offset is the local zone's, in minutes.
  auto bad = [&] { return Fail(Errorf("unexpected boot time %q", text)); };
  if (text.size() != 25 || text[14] != '.' || (text[21] != '+' && text[21] != '-')) return bad();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0, offset = 0;
  if (!ParseDigits(text.substr(0, 4), year) || !ParseDigits(text.substr(4, 2), month) ||
      !ParseDigits(text.substr(6, 2), day) || !ParseDigits(text.substr(8, 2), hour) ||
      !ParseDigits(text.substr(10, 2), minute) || !ParseDigits(text.substr(12, 2), second) ||
      !ParseDigits(text.substr(15, 6), micro) || !ParseDigits(text.substr(22, 3), offset)) {
    return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Windows keeps no time before 1601.
  if (!date.ok() || year < 1601 || hour > 23 || minute > 59 || second > 60) return bad();
  using namespace std::chrono;
  sys_time<microseconds> local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micro);
  const sys_time<microseconds> utc = local - minutes(text[21] == '+' ? offset : -offset);
  const sys_days utcDay = floor<days>(utc);
  const year_month_day d(utcDay);
  if (d.year() > std::chrono::year(9999)) return bad();
  const hh_mm_ss<microseconds> t(utc - utcDay);
  return Sprintf("%04d%02d%02d%02d%02d%02d.%06d-000", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                 static_cast<unsigned>(d.day()), t.hours().count(), t.minutes().count(), t.seconds().count(),
                 t.subseconds().count());
}

void checkForIpConflicts(Util& util) {
  int64_t code = 0;
  std::vector<Win32_OperatingSystem> os;
  Status booted = util.Wmi->Query(std::string(kLastBootQuery), os);
  Result<std::string> bootTime = Fail(Error("the query gave no row"));
  if (!booted) {
    bootTime = Fail(booted.error());
  } else if (!os.empty()) {
    bootTime = BootTimeForQuery(os.front().LastBootUpTime);
  }
  if (!bootTime) {
    util.Logger->Warnf("Failed to get last boot time: %+v", bootTime.error());
    code = 2;
  } else {
    std::vector<Win32_NTLogEvent> events;
    if (auto st = util.Wmi->Query(Sprintf(kIpConflictQuery, *bootTime), events); !st) {
      util.Logger->Warnf("Failed to query event log for IP conflict events: %+v", st.error());
      code = 3;
    } else {
      code = events.empty() ? 0 : 1;
    }
  }
  if (auto st = morvath::telemetry::SendTelemetryInt("IpConflictDetectionCode", code); !st) {
    util.Logger->Warnf("Failed to log telemetry for 'IpConflictDetectionCode': %+v", st.error());
  }
}

}  // namespace morvath::agent::stage
