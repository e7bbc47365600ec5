/*
 * Keeps services in memory by name and answers the service manager calls from that table. Each
 * operation first passes through Record, whose injected error is returned before the table is
 * touched. It then looks the name up under mu_, and an unknown name gets NotInstalledError.
 * Queries about an unknown name pair that error with Stopped or StartDisabled. A nonzero stuck
 * state takes the place of the wanted state after a control and of Running after a successful
 * start.
 */
#include "TestSupport/fake_svcmgr.h"

#include "Common/syserror/syserror.h"
#include "Types/format.h"

namespace morvath::testing {

namespace syserror = morvath::common::syserror;

// The system error is both in the message and attached as the cause, so callers can match its
// code.
Error FakeServiceProvider::NotInstalledError() {
  Error cause = morvath::common::syserror::StandardError(morvath::common::syserror::kErrorServiceDoesNotExist);
  return Errorf("could not access service: %v", cause).AddCause(cause);
}

Status FakeServiceProvider::ControlService(const std::string& name, morvath::sys::svcmgr::Cmd cmd, morvath::sys::svcmgr::State wanted) {
  if (auto err = Record("ControlService", {name, std::to_string(cmd), std::to_string(wanted)})) return Fail(*err);
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Fail(NotInstalledError());
  // Only Stop on a stopped service is refused; every other command goes on whatever the state.
  if (cmd == morvath::sys::svcmgr::Stop && it->second.state == morvath::sys::svcmgr::Stopped) {
    Error cause = morvath::common::syserror::StandardError(morvath::common::syserror::kErrorServiceNotActive);
    return Fail(Errorf("could not send control=%d: %v", cmd, cause).AddCause(cause));
  }
  // The service is left in the stuck state, and the error names the wanted one. For example, after
  // StickInState("svc", Running), a Stop wanting Stopped leaves it Running and fails with the
  // timeout message.
  if (it->second.stuck != 0) {
    it->second.state = it->second.stuck;
    return Fail(Errorf("timeout waiting for service to go to state=%d", wanted));
  }
  it->second.state = wanted;
  return Ok();
}

morvath::sys::svcmgr::Provider::StartTypeResult FakeServiceProvider::GetServiceStartType(const std::string& name) {
  // An injected failure comes back with StartDisabled as the value.
  if (auto err = Record("GetServiceStartType", {name})) return {morvath::sys::svcmgr::StartDisabled, err};
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return {morvath::sys::svcmgr::StartDisabled, NotInstalledError()};
  return {it->second.type, std::nullopt};
}

morvath::sys::svcmgr::Provider::StatusResult FakeServiceProvider::GetServiceStatus(const std::string& name) {
  if (auto err = Record("GetServiceStatus", {name})) return {morvath::sys::svcmgr::Stopped, err};
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return {morvath::sys::svcmgr::Stopped, NotInstalledError()};
  return {it->second.state, std::nullopt};
}

Status FakeServiceProvider::StartService(const std::string& name) {
  if (auto err = Record("StartService", {name})) return Fail(*err);
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Fail(NotInstalledError());
  // The start type is checked before the state, so a disabled running service gets the disabled
  // error.
  if (it->second.type == morvath::sys::svcmgr::StartDisabled) {
    Error cause = morvath::common::syserror::StandardError(morvath::common::syserror::kErrorServiceDisabled);
    return Fail(Errorf("cannot start service: %v", cause).AddCause(cause));
  }
  if (it->second.state != morvath::sys::svcmgr::Stopped) {
    Error cause = morvath::common::syserror::StandardError(morvath::common::syserror::kErrorServiceAlreadyRunning);
    return Fail(Errorf("cannot start service: %v", cause).AddCause(cause));
  }
  // A stuck state set by StickInState replaces Running here.
  it->second.state = it->second.stuck != 0 ? it->second.stuck : morvath::sys::svcmgr::Running;
  return Ok();
}

Status FakeServiceProvider::UpdateService(const std::string& name, morvath::sys::svcmgr::StartType type) {
  if (auto err = Record("UpdateService", {name, std::to_string(type)})) return Fail(*err);
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Fail(NotInstalledError());
  it->second.type = type;
  return Ok();
}

void FakeServiceProvider::AddService(const std::string& name, morvath::sys::svcmgr::State state, morvath::sys::svcmgr::StartType type) {
  std::lock_guard lock(mu_);
  // An existing entry is replaced whole, which also clears its stuck state.
  services_[name] = Service{state, type, 0};
}

void FakeServiceProvider::RemoveService(const std::string& name) {
  std::lock_guard lock(mu_);
  services_.erase(name);
}

bool FakeServiceProvider::HasService(const std::string& name) const {
  std::lock_guard lock(mu_);
  return services_.contains(name);
}

// An unknown name gives Stopped with no error and records no call.
morvath::sys::svcmgr::State FakeServiceProvider::StateOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? morvath::sys::svcmgr::Stopped : it->second.state;
}

morvath::sys::svcmgr::StartType FakeServiceProvider::StartTypeOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? morvath::sys::svcmgr::StartDisabled : it->second.type;
}

void FakeServiceProvider::StickInState(const std::string& name, morvath::sys::svcmgr::State state) {
  std::lock_guard lock(mu_);
  // With an unknown name, operator[] creates a Stopped, StartManual entry, so the service then
  // counts as installed.
  services_[name].stuck = state;
}

}  // namespace morvath::testing
