// "startSormid": sets the systems-management agent's Windows service to
// start automatically, starts it and waits up to 30 s for it to run.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/clock.h"
#include "Types/error.h"

namespace morvath::agent::task::startsormid {

inline constexpr std::string_view kSormidServiceName = "TalvernSormidAgent";
// How long the service may take to run after the start, on the monotonic
// clock, and the pause between two looks at its state.
inline constexpr Duration kRunningTimeout = std::chrono::seconds(30);
inline constexpr Duration kPollInterval = std::chrono::seconds(2);

// No inputs.
class StartSormid : public Task {
 public:
  static constexpr auto Fields() { return std::tuple{}; }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeStartSormid(const TaskInputs& inputs, Util& util);

// Starts the service; a failed start still counts when the service is
// already starting or running.
Status startService(Util& util);

}  // namespace morvath::agent::task::startsormid
