// "setHibernation": turns hibernation on, bound to the sleep button, when the
// instance metadata says it is configured for the instance; and the two
// hibernation switches, the second of which the Sysprep preparation uses.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"

namespace morvath::sys::power {
class Manager;
}

namespace morvath::agent::task::hibernation {

// The metadata item that says whether hibernation is configured.
inline constexpr std::string_view kHibernationConfiguredPath = "/hibernation/configured";
// The metadata answer for an instance without hibernation.
inline constexpr int kNotConfiguredStatus = 404;
// The answers read as true, compared exactly (no trimming, no case folding).
inline constexpr std::string_view kTrueTexts[] = {"1", "t", "T", "TRUE", "True", "true"};

bool IsTrueText(std::string_view text);

// No inputs.
struct HibernationInputs {
  static constexpr auto Fields() { return std::tuple{}; }
};

class Hibernation : public Task {
 public:
  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeHibernation(const TaskInputs& inputs, Util& util);

// Runs "powercfg.exe /hibernate on", then binds hibernation to the sleep
// button with `manager`.
Status EnableHibernation(Util& util, morvath::sys::power::Manager& manager);

// The reverse: unbinds the sleep button with Util's power manager, then runs
// "powercfg.exe /hibernate off". Stops at the first failure.
Status DisableHibernation(Util& util);

}  // namespace morvath::agent::task::hibernation
