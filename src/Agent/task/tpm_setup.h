// The TPM set-up process: started by the "setTpm" task in "preReady" and
// waited for, at most 180 s, before "postReadyUserData". One process-wide
// slot carries it from the one to the other.
#pragma once

#include <memory>

#include "Common/scope/scoped_override.h"
#include "Dependencies/util/util.h"
#include "Types/clock.h"
#include "Types/error.h"
#include "Types/runner.h"

namespace morvath::agent::task {

inline constexpr Duration kTpmSetupTimeout = std::chrono::seconds(180);
// How often the wait looks for the process's end.
inline constexpr Duration kTpmSetupPollInterval = std::chrono::milliseconds(100);

// Starts `command` through the runner without waiting and, only once it has
// started, puts it into the slot (replacing what was there). A failed start
// leaves the slot as it was and returns the runner's error.
Status StartTpmSetupProcess(types::Runner& runner, std::shared_ptr<types::Command> command);

// The started TPM set-up command, or null when none was started.
std::shared_ptr<types::Command> TpmSetupProcess();

// The slot as a whole: the started command and the hand-over of the worker
// that waits for it.
struct TpmHandover;
struct TpmSetupSlot {
  std::shared_ptr<types::Command> Command;
  std::shared_ptr<TpmHandover> Handover;
};
// Installs the slot's content and returns what it replaced.
TpmSetupSlot SetTpmSetupSlot(TpmSetupSlot slot);

// An empty slot while it lasts (a new process); what was there before comes
// back afterwards. A wait still running for a process goes on by itself; its
// result is dropped.
class [[nodiscard]] ScopedTpmSetup : public morvath::common::scope::ScopedOverride<&SetTpmSetupSlot> {
 public:
  ScopedTpmSetup() : ScopedOverride(TpmSetupSlot{}) {}
};

// Waits for the process in the slot for at most 180 s and logs its failure
// or the time-out at error level; returns at once when the slot is empty.
// One worker waits for the process through util.Runner; after a time-out it is
// left waiting and a later call waits on the same worker again.
void WaitInitializeTpmProcess(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::task
