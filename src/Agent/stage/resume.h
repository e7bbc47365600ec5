// The run's state across restarts: creating it or reading it back, what a
// stored status means at the next boot, the reboot limit, the stages and
// tasks that run again after every restart, and the status changes that the
// walk saves through the run's state file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/names.h"
#include "Agent/stage/loader.h"
#include "Agent/state/state.h"
#include "Common/states/states.h"
#include "Types/error.h"

namespace morvath::types {
class Logger;
}

namespace morvath::agent::stage {

// A task found "running" more often than this fails without running.
inline constexpr int64_t kMaxRebootCount = 5;

// "success" and "failed" are final: the walk passes the entry by.
bool IsDone(const morvath::common::states::StoredStatus& status);
// The status a task's Execute is given as the one it had: a stored text that
// names no status is a task not yet run.
TaskStatus PreviousStatus(const morvath::common::states::StoredStatus& status);
// Whether an entry has been found "running" at more boots than the limit.
bool ExceedsRebootLimit(const morvath::common::states::TaskState& entry);

// What a stage pass does with one of its task entries, by the three rules
// above: an entry found "success" or "failed" is passed by; one found
// "running" (the machine restarted while its task ran) has its reboot count
// raised in memory, and above the limit it fails without running.
struct ResumedEntry {
  bool Skip = false;
  // The entry as it stands after a raised count (a copy: the saves that
  // follow change the state it comes from).
  morvath::common::states::TaskState Entry;
  // The status the task's Execute is given.
  TaskStatus Previous = TaskStatus::Pending;
  // The raised count is in memory only: it reaches the disk with the next save.
  bool CountRaised = false;
  bool OverRebootLimit = false;
};
// For the entry with the id in the stage's entry; the state's error when it
// has no entry of that id.
Result<ResumedEntry> ResumeTaskEntry(morvath::agent::state::OverallState& state, Stage stage, std::string_view id);

// The ids of the tasks, in their order.
std::vector<std::string> TaskIdsOf(const std::vector<morvath::agent::task::TaskWithId>& tasks);

// Sets the entry in memory and saves the whole state through the file; a
// failure of either is logged and returned as "Error updating '<kind>'
// status in state file: <cause>".
Status SaveStageStatus(morvath::agent::state::StateFileBinding& file, morvath::agent::state::OverallState& state,
                       Stage stage, TaskStatus status, types::Logger& logger);
Status SaveTaskStatus(morvath::agent::state::StateFileBinding& file, morvath::agent::state::OverallState& state,
                      std::string_view id, TaskStatus status, types::Logger& logger);

// Sets the stage and each of its entries of that task name to the status,
// saving each; nothing when the state has no entry of the stage.
Status SetStageAndTaskToStatus(morvath::agent::state::StateFileBinding& file,
                               morvath::agent::state::OverallState& state, Stage stage, std::string_view taskName,
                               TaskStatus status, types::Logger& logger);
// Sets back to "pending" each task that runs again after every restart (its
// row says in which stage) and that stage. A failure is logged and leaves
// the entries as they were.
void ResetTasksThatRunAgain(morvath::agent::state::StateFileBinding& file,
                            morvath::agent::state::OverallState& state, types::Logger& logger);

// The state of the run: read from "state.json" when it exists, else a new one.
Result<morvath::agent::state::OverallState> GetOverallState(Util& util, morvath::agent::state::StateFileBinding& file,
                                                            const StageTaskTable& tasks);
// A new state with every task of the table "pending", written to "state.json".
Result<morvath::agent::state::OverallState> InitializeAgentState(Util& util,
                                                                 morvath::agent::state::StateFileBinding& file,
                                                                 const StageTaskTable& tasks);

}  // namespace morvath::agent::stage
