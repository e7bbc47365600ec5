// The stage engine: the six stages of the boot run around the ready message,
// kept in "state.json" after every change so that a run cut short by a
// restart resumes where it stopped, reported task by task and stage by stage
// in the event log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/state/state.h"
#include "Agent/stage/loader.h"
#include "Common/states/states.h"
#include "Dependencies/eventlogger/eventlogger.h"
#include "Types/clock.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::types {
class FileSystem;
class Logger;
}  // namespace morvath::types

namespace morvath::agent::stage {

using morvath::dependencies::eventlogger::EventId;

// A task found "running" more often than this fails without running.
inline constexpr int64_t kMaxRebootCount = 5;

// The stages before the ready message, in walk order.
inline constexpr Stage PreReadyStages[] = {Stage::SysprepSpecialize, Stage::Boot, Stage::Network, Stage::PreReady};

// What a status adds to a stage's or task's base event identifier.
EventId StatusEventOffset(TaskStatus status);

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

// The frequencies a task may have to run now; none, and why, when they
// cannot be known.
struct AllowedFrequencies {
  std::vector<morvath::agent::task::Frequency> Values;
  MaybeError Err;
};

// The bench lines of one task run: "Task memory: ..." and "Task: ...".
using TaskMemoryBench = std::function<void(int64_t heapAtStart, const std::string& id, Util& util)>;
using TaskTimeBench = std::function<void(TimePoint start, const std::string& id, Util& util)>;
struct TaskBench {
  TaskMemoryBench Memory;
  TaskTimeBench Time;
};
// BenchmarkMemory and BenchmarkTask.
TaskBench StandardTaskBench();

// What one boot run owns: its tasks by stage, the environment table their
// inputs expand against (the loader fills it), the bench lines of its tasks
// and its state file, read, written and moved aside through the run's own
// file system (ExecuteStages binds it and points the process-wide slot at it
// for the run). ExecuteStages builds it and hands it down.
struct RunContext {
  StageTaskTable Tasks;
  morvath::agent::task::EnvironmentExpansion Environment;
  TaskBench Bench = StandardTaskBench();
  morvath::agent::state::StateFileBinding StateFile;
};

// ---------------------------------------------------------------- the run

// Loads the tasks, creates or resumes the state, runs the stages before the
// ready message, fetches the user data, writes the ready message, runs the
// stages after it, restarts the machine when a task asked for it, and marks
// a complete run. An error makes the agent run abort.
Status ExecuteStages(Util& util);
// The same with the run given (a test's bench lines).
Status ExecuteStages(Util& util, RunContext& run);

// Runs the first of `stages` (after its wait), then the rest. `tasks` grows
// by the user-data tasks when "postReadyUserData" starts.
Result<WalkResult> runStagesRecursively(Util& util, const RunContext& run, morvath::agent::state::OverallState& state,
                                        std::vector<morvath::agent::task::TaskWithId>& tasks,
                                        std::span<const Stage> stages);

// One task entry of a stage pass: the reboot limit, "running", the task, its
// stored status and its event.
Result<WalkResult> runAndUpdateTask(Util& util, const RunContext& run, morvath::agent::state::OverallState& state,
                                    const std::vector<morvath::agent::task::TaskWithId>& tasks,
                                    Stage stage, const morvath::common::states::TaskState& entry,
                                    const TaskStatus& previous);

// The stage and frequency gate, then the task's Execute. A task the gate
// keeps out counts as done ("success").
TaskOutcome RunTask(const morvath::agent::task::TaskWithId& task, Util& util, Stage stage,
                    const TaskStatus& previous, const TaskBench& bench = StandardTaskBench());

Result<bool> checkIfAllowedToRun(const morvath::agent::task::TaskWithId& task, Stage stage,
                                 types::FileSystem& fs);
Result<bool> checkIfAllowedFrequency(const morvath::agent::task::TaskWithId& task, types::FileSystem& fs);
// "once" and "always" until the run-once marker exists, then "always".
AllowedFrequencies getAllowedFrequency(types::FileSystem& fs);

// ---------------------------------------------------------------- events

void LogStageStatus(Util& util, Stage stage, TaskStatus status);
void LogTaskStatus(Util& util, const morvath::common::states::TaskState& entry, TaskStatus status);
// The base identifier of a task id "<stage>-<task name>-<index>" as the state
// file holds it; 0 when its task has none in that stage.
EventId taskEvtIdFromTaskId(std::string_view id);
// "failed": an error entry; "running", "success": information; "pending": nothing.
void logExecutionStatue(Util& util, EventId id, const std::string& message, TaskStatus status);

// ---------------------------------------------------------------- state

// One of the state's update operations on one entry, given the status.
using StatusUpdate = std::function<Status(TaskStatus status)>;

// Calls the update; a failure is logged and returned as "Error updating
// '<kind>' status in state file: <cause>".
Status updateStatusHelper(const StatusUpdate& update, std::string_view kind, TaskStatus status,
                          types::Logger& logger);

// Sets the stage and each of its entries of that task name to the status;
// nothing when the state has no entry of the stage.
Status SetStageAndTaskToStatus(morvath::agent::state::OverallState& state, Stage stage,
                               std::string_view taskName, TaskStatus status, types::Logger& logger);

// The state of the run: read from "state.json" when it exists, else a new one.
Result<morvath::agent::state::OverallState> GetOverallState(Util& util, const StageTaskTable& tasks);
// A new state with every task of the table "pending", written to "state.json".
Result<morvath::agent::state::OverallState> InitializeAgentState(Util& util, const StageTaskTable& tasks);

// Copies "state.json" to "previous-state.json" (replaced atomically) and
// deletes "state.json", through the state file's file system.
Status processStateFile();

// ---------------------------------------------------------------- around the ready message

// The wait that must end before a stage starts.
void waitForStageDependencies(Util& util, Stage stage);

// Fetches and loads the user data and gives the order of the stages after
// the ready message; writes "User data format: <word>" on the console.
Result<std::vector<Stage>> getPostReadyStagesWithUserdata(Util& util, RunContext& run,
                                                          morvath::agent::state::OverallState& state);

// The WMI rows the address-conflict check reads.
struct Win32_OperatingSystem {
  static constexpr std::string_view kWmiClass = "Win32_OperatingSystem";
  std::string LastBootUpTime;  // CIM date-time text: yyyymmddHHMMSS.mmmmmmsUUU
  static constexpr auto Fields() {
    return std::tuple{Field{"LastBootUpTime", "", &Win32_OperatingSystem::LastBootUpTime}};
  }
};
struct Win32_NTLogEvent {
  static constexpr std::string_view kWmiClass = "Win32_NTLogEvent";
  std::optional<int64_t> EventCode;
  std::optional<std::string> Message;
  std::optional<std::string> SourceName;
  std::optional<std::string> TimeGenerated;
  std::optional<std::string> Type;
  static constexpr auto Fields() {
    using T = Win32_NTLogEvent;
    return std::tuple{Field{"EventCode", "", &T::EventCode}, Field{"Message", "", &T::Message},
                      Field{"SourceName", "", &T::SourceName}, Field{"TimeGenerated", "", &T::TimeGenerated},
                      Field{"Type", "", &T::Type}};
  }
};

inline constexpr std::string_view kLastBootQuery = "SELECT LastBootUpTime FROM Win32_OperatingSystem";
inline constexpr std::string_view kIpConflictQuery =
    "SELECT * FROM Win32_NTLogEvent\n\t\t\tWHERE Logfile = 'System'\n\t\t\tand EventCode = 4199\n\t\t\tand "
    "TimeGenerated >= '%s'";

// A CIM date-time text converted to UTC and written as the conflict query
// compares it: "yyyymmddHHMMSS.mmmmmm-000". An error for any other text.
Result<std::string> BootTimeForQuery(std::string_view cimDateTime);

// Records IpConflictDetectionCode: 1 when an address conflict was logged
// since boot, 0 when none, 2 when the boot time is unknown, 3 when the event
// log cannot be queried.
void checkForIpConflicts(Util& util);

}  // namespace morvath::agent::stage
