/*
 * Keeps the button actions, the monitor flag and the hibernation facts behind one mutex. Each
 * provider method first passes through CallRecorder, returning its scripted failure before
 * touching state, and then reads or changes that state. Test-side getters and setters use the same
 * lock and are not recorded.
 */
#include "TestSupport/fake_power.h"

namespace morvath::testing {

Status FakePowerManager::BindHibernateToSleepButton() {
  if (auto err = Record("BindHibernateToSleepButton")) return Fail(*err);
  std::lock_guard lock(mu_);
  sleepAction_ = morvath::sys::power::ActionHibernate;
  return Ok();
}

Result<morvath::sys::power::Action> FakePowerManager::GetActionOnButtonPress(morvath::sys::power::ACPIButton button) {
  // The button is recorded as its number so tests can tell the two buttons apart.
  if (auto err = Record("GetActionOnButtonPress", {std::to_string(button)})) return Fail(*err);
  std::lock_guard lock(mu_);
  if (button == morvath::sys::power::PowerButton) return powerAction_;
  if (button == morvath::sys::power::SleepButton) return sleepAction_;
  // Any button other than the power and sleep buttons fails.
  return Fail(Error("invalid GUID"));
}

Result<int64_t> FakePowerManager::GetHibernationFileSize() {
  if (auto err = Record("GetHibernationFileSize")) return Fail(*err);
  std::lock_guard lock(mu_);
  return hibernationFileSize_;
}

Result<bool> FakePowerManager::IsHibernationEnabled() {
  if (auto err = Record("IsHibernationEnabled")) return Fail(*err);
  std::lock_guard lock(mu_);
  return hibernationEnabled_;
}

Result<bool> FakePowerManager::IsHibernationSupported() {
  if (auto err = Record("IsHibernationSupported")) return Fail(*err);
  std::lock_guard lock(mu_);
  return hibernationSupported_;
}

Status FakePowerManager::SetMonitorAlwaysOn() {
  if (auto err = Record("SetMonitorAlwaysOn")) return Fail(*err);
  std::lock_guard lock(mu_);
  monitorAlwaysOn_ = true;
  return Ok();
}

Status FakePowerManager::UnBindHibernateToSleepButton() {
  if (auto err = Record("UnBindHibernateToSleepButton")) return Fail(*err);
  std::lock_guard lock(mu_);
  // Unbinding sets no action rather than restoring the sleep default, so a bind followed by an
  // unbind leaves ActionNothing.
  sleepAction_ = morvath::sys::power::ActionNothing;
  return Ok();
}

morvath::sys::power::Action FakePowerManager::SleepButtonAction() const {
  std::lock_guard lock(mu_);
  return sleepAction_;
}
morvath::sys::power::Action FakePowerManager::PowerButtonAction() const {
  std::lock_guard lock(mu_);
  return powerAction_;
}
void FakePowerManager::SetPowerButtonAction(morvath::sys::power::Action a) {
  std::lock_guard lock(mu_);
  powerAction_ = a;
}
bool FakePowerManager::MonitorAlwaysOn() const {
  std::lock_guard lock(mu_);
  return monitorAlwaysOn_;
}
// Sets all three facts at once for test set-up; the defaults are supported, not enabled, size 0.
void FakePowerManager::SetHibernation(bool supported, bool enabled, int64_t fileSize) {
  std::lock_guard lock(mu_);
  hibernationSupported_ = supported;
  hibernationEnabled_ = enabled;
  hibernationFileSize_ = fileSize;
}

}  // namespace morvath::testing
