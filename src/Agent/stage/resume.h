// The run's state across restarts: creating it or reading it back, what a
// stored status means at the next boot, the reboot limit, the stages and
// tasks that run again after every restart, and the status changes that the
// walk saves through the run's state file.
#pragma once

#include <cstdint>
#include <string_view>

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
