#include "TestSupport/fake_svcmgr.h"

#include "Common/fmt/format.h"
#include "Common/syserror/syserror.h"

namespace morvath::testing {

namespace syserror = common::syserror;

Error FakeServiceProvider::NotInstalledError() {
  Error cause = syserror::StandardError(syserror::kErrorServiceDoesNotExist);
  return Errorf("could not access service: %v", cause).AddCause(cause);
}

Status FakeServiceProvider::ControlService(const std::string& name, svcmgr::Cmd cmd, svcmgr::State wanted) {
  if (auto err = Record("ControlService", {name, std::to_string(cmd), std::to_string(wanted)})) return Fail(*err);
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Fail(NotInstalledError());
  if (cmd == svcmgr::Stop && it->second.state == svcmgr::Stopped) {
    Error cause = syserror::StandardError(syserror::kErrorServiceNotActive);
    return Fail(Errorf("could not send control=%d: %v", cmd, cause).AddCause(cause));
  }
  if (it->second.stuck != 0) {
    it->second.state = it->second.stuck;
    return Fail(Errorf("timeout waiting for service to go to state=%d", wanted));
  }
  it->second.state = wanted;
  return Ok();
}

svcmgr::Provider::StartTypeResult FakeServiceProvider::GetServiceStartType(const std::string& name) {
  if (auto err = Record("GetServiceStartType", {name})) return {svcmgr::StartDisabled, err};
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return {svcmgr::StartDisabled, NotInstalledError()};
  return {it->second.type, std::nullopt};
}

svcmgr::Provider::StatusResult FakeServiceProvider::GetServiceStatus(const std::string& name) {
  if (auto err = Record("GetServiceStatus", {name})) return {svcmgr::Stopped, err};
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return {svcmgr::Stopped, NotInstalledError()};
  return {it->second.state, std::nullopt};
}

Status FakeServiceProvider::StartService(const std::string& name) {
  if (auto err = Record("StartService", {name})) return Fail(*err);
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Fail(NotInstalledError());
  if (it->second.type == svcmgr::StartDisabled) {
    Error cause = syserror::StandardError(syserror::kErrorServiceDisabled);
    return Fail(Errorf("cannot start service: %v", cause).AddCause(cause));
  }
  if (it->second.state != svcmgr::Stopped) {
    Error cause = syserror::StandardError(syserror::kErrorServiceAlreadyRunning);
    return Fail(Errorf("cannot start service: %v", cause).AddCause(cause));
  }
  it->second.state = svcmgr::Running;
  return Ok();
}

Status FakeServiceProvider::UpdateService(const std::string& name, svcmgr::StartType type) {
  if (auto err = Record("UpdateService", {name, std::to_string(type)})) return Fail(*err);
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Fail(NotInstalledError());
  it->second.type = type;
  return Ok();
}

void FakeServiceProvider::AddService(const std::string& name, svcmgr::State state, svcmgr::StartType type) {
  std::lock_guard lock(mu_);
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

svcmgr::State FakeServiceProvider::StateOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? svcmgr::Stopped : it->second.state;
}

svcmgr::StartType FakeServiceProvider::StartTypeOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? svcmgr::StartDisabled : it->second.type;
}

void FakeServiceProvider::StickInState(const std::string& name, svcmgr::State state) {
  std::lock_guard lock(mu_);
  services_[name].stuck = state;
}

}  // namespace morvath::testing
