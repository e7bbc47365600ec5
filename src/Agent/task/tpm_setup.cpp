#include "Agent/task/tpm_setup.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "Types/logger.h"

namespace morvath::agent::task {
// What the worker hands over: the runner's answer once the process has ended.
struct TpmHandover {
  std::mutex mu;
  std::optional<MaybeError> result;

  void Put(MaybeError err) {
    std::lock_guard lock(mu);
    result = std::move(err);
  }
  std::optional<MaybeError> Peek() {
    std::lock_guard lock(mu);
    return result;
  }
};

namespace {

using Handover = TpmHandover;

struct Slot {
  std::mutex mu;
  std::shared_ptr<types::Command> command;
  // Set when a worker waits (or waited) for `command`; one worker per process,
  // since a started command may be waited for only once.
  std::shared_ptr<Handover> handover;
};

Slot& TheSlot() {
  static Slot slot;
  return slot;
}

// The hand-over of the slot's process, starting its worker on first use; null
// when the slot is empty.
Result<std::shared_ptr<Handover>> Watch(const std::shared_ptr<types::Runner>& runner) {
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  if (!slot.command) return std::shared_ptr<Handover>{};
  if (slot.handover) return slot.handover;
  auto handover = std::make_shared<Handover>();
  try {
    // The worker owns what it touches, so it may outlive this call and the
    // record: after a time-out nobody waits for it.
    std::thread([runner, command = slot.command, handover] {
      Status waited = runner->Wait(*command);
      handover->Put(waited ? MaybeError{} : MaybeError{waited.error()});
    }).detach();
  } catch (const std::exception& e) {
    return Fail(Error(std::string("cannot start the waiting thread: ") + e.what()));
  }
  slot.handover = handover;
  return handover;
}

}  // namespace

Status StartTpmSetupProcess(types::Runner& runner, std::shared_ptr<types::Command> command) {
  if (auto started = runner.Start(*command); !started) return started;
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  slot.command = std::move(command);
  slot.handover.reset();
  return Ok();
}

std::shared_ptr<types::Command> TpmSetupProcess() {
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  return slot.command;
}

TpmSetupSlot SetTpmSetupSlot(TpmSetupSlot replacement) {
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  TpmSetupSlot replaced{std::exchange(slot.command, std::move(replacement.Command)),
                        std::exchange(slot.handover, std::move(replacement.Handover))};
  return replaced;
}

void WaitInitializeTpmProcess(morvath::dependencies::util::Util& util) {
  auto handover = Watch(util.Runner);
  if (!handover) {
    util.Logger->Errorf("SetTpm task failed: %v", handover.error());
    return;
  }
  if (!*handover) return;

  Clock& clock = *util.Clock;
  const TimePoint deadline = clock.Now() + kTpmSetupTimeout;
  for (;;) {
    if (std::optional<MaybeError> result = (*handover)->Peek()) {
      if (*result) util.Logger->Errorf("SetTpm task failed: %+v", **result);
      return;
    }
    const TimePoint now = clock.Now();
    if (now >= deadline) {
      util.Logger->Error("SetTpm task failed: Timeout");
      return;
    }
    clock.Sleep(std::min<Duration>(kTpmSetupPollInterval, deadline - now));
  }
}

}  // namespace morvath::agent::task
