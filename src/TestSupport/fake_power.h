// A power manager for tests: it keeps the sleep-button action, the display
// time-out and the hibernation facts in memory. Every call is recorded (no
// args) and any operation can be told to fail.
#pragma once

#include <cstdint>
#include <mutex>

#include "Sys/power/power.h"
#include "TestSupport/call_recorder.h"

namespace morvath::testing {

class FakePowerManager : public morvath::sys::power::Manager, public CallRecorder {
 public:
  Status BindHibernateToSleepButton() override;
  Result<morvath::sys::power::Action> GetActionOnButtonPress(morvath::sys::power::ACPIButton button) override;
  Result<int64_t> GetHibernationFileSize() override;
  Result<bool> IsHibernationEnabled() override;
  Result<bool> IsHibernationSupported() override;
  Status SetMonitorAlwaysOn() override;
  Status UnBindHibernateToSleepButton() override;

  // ---- state
  morvath::sys::power::Action SleepButtonAction() const;
  morvath::sys::power::Action PowerButtonAction() const;
  void SetPowerButtonAction(morvath::sys::power::Action a);
  bool MonitorAlwaysOn() const;
  void SetHibernation(bool supported, bool enabled, int64_t fileSize);

 private:
  mutable std::mutex mu_;
  morvath::sys::power::Action sleepAction_ = morvath::sys::power::ActionSleep;
  morvath::sys::power::Action powerAction_ = morvath::sys::power::ActionShutDown;
  bool monitorAlwaysOn_ = false;
  bool hibernationSupported_ = true;
  bool hibernationEnabled_ = false;
  int64_t hibernationFileSize_ = 0;
};

}  // namespace morvath::testing
