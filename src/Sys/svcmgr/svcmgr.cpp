/*
 * Implements StandardProvider over the Scm seam. Every operation calls Open, which connects with
 * only the connect right, opens the named service with the rights that operation needs, and drops
 * the manager connection before returning. The service object is released when the operation
 * returns. Open, control, start and change failures are wrapped in a message with the system error
 * attached as a cause, while connect and query failures pass through as they are. ControlService
 * sends one control, then polls through the injected clock until the wanted state or a deadline.
 */
#include "Sys/svcmgr/svcmgr.h"

#include <chrono>

#include "Common/process/stop.h"
#include "Types/format.h"

namespace morvath::sys::svcmgr {

namespace {

constexpr auto kControlTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(300);

// A function-local static lives until process exit, so it meets the constructor's rule that the
// clock outlive the provider.
RealClock& DefaultClock() {
  static RealClock clock;
  return clock;
}

// "%v" keeps only the text; the system's code stays reachable for callers.
Error WithCause(Error e, const Error& cause) {
  e.AddCause(cause);
  return e;
}

}  // namespace

std::string ToString(State state) {
  switch (state) {
    case Stopped: return "Stopped";
    case StartPending: return "StartPending";
    case StopPending: return "StopPending";
    case Running: return "Running";
    case ContinuePending: return "ContinuePending";
    case PausePending: return "PausePending";
    case Paused: return "Paused";
    default: morvath::common::process::Panic(Sprintf("Invalid State Code %d", state));
  }
}

uint32_t AccessForControl(Cmd cmd) {
  switch (cmd) {
    case Stop: return kServiceStop;
    case Interrogate: return kServiceInterrogate;
    case Pause:
    case Continue:
    case ParamChange:
    case NetBindAdd:
    case NetBindRemove:
    case NetBindEnable:
    case NetBindDisable: return kServicePauseContinue;
    // Codes not listed above: 128 and up need the user-defined right, so 200 gives 0x0100; any
    // other code below 128, such as 5, falls back to pause-continue.
    default: return cmd >= 128 ? kServiceUserDefinedControl : kServicePauseContinue;
  }
}

StandardProvider::StandardProvider() : StandardProvider(NewSystemScm(), DefaultClock()) {}

StandardProvider::StandardProvider(std::shared_ptr<Scm> scm, Clock& clock) : scm_(std::move(scm)), clock_(&clock) {}

Result<std::unique_ptr<ScmService>> StandardProvider::Open(const std::string& name, uint32_t access) {
  auto manager = scm_->Connect(kScManagerConnect);
  if (!manager) return Fail(manager.error());
  auto service = (*manager)->OpenService(name, access);
  manager->reset();  // the manager connection is closed on both paths
  if (!service) return Fail(WithCause(Errorf("could not access service: %v", service.error()), service.error()));
  return service;
}

Status StandardProvider::ControlService(const std::string& name, Cmd cmd, State wanted) {
  // The status right is added because the wait below queries the service after the control.
  auto service = Open(name, AccessForControl(cmd) | kServiceQueryStatus);
  if (!service) return Fail(service.error());
  auto state = (*service)->Control(cmd);
  if (!state) return Fail(WithCause(Errorf("could not send control=%d: %v", cmd, state.error()), state.error()));
  // The deadline starts only after the control is sent; if the control already reports the wanted
  // state, the loop is skipped and nothing sleeps.
  const TimePoint deadline = clock_->Now() + kControlTimeout;
  State current = *state;
  while (current != wanted) {
    // Checked before each sleep: when time moves only by the sleeps, the check at 9.9 s still
    // passes, the 34th sleep reaches 10.2 s, and the next check fails.
    if (clock_->Now() > deadline) return Fail(Errorf("timeout waiting for service to go to state=%d", wanted));
    clock_->Sleep(kPollInterval);
    auto next = (*service)->QueryStatus();
    if (!next) return Fail(WithCause(Errorf("could not retrieve service status: %v", next.error()), next.error()));
    current = *next;
  }
  return Ok();
}

Provider::StartTypeResult StandardProvider::GetServiceStartType(const std::string& name) {
  auto service = Open(name, kServiceQueryConfig);
  if (!service) return {StartDisabled, service.error()};
  auto config = (*service)->QueryConfig();
  if (!config) return {StartDisabled, config.error()};
  return {config->Start, std::nullopt};
}

Provider::StatusResult StandardProvider::GetServiceStatus(const std::string& name) {
  auto service = Open(name, kServiceQueryStatus);
  if (!service) return {Stopped, service.error()};
  auto state = (*service)->QueryStatus();
  if (!state) return {Stopped, state.error()};
  return {*state, std::nullopt};
}

Status StandardProvider::StartService(const std::string& name) {
  auto service = Open(name, kServiceStart);
  if (!service) return Fail(service.error());
  if (auto started = (*service)->Start(); !started)
    return Fail(WithCause(Errorf("cannot start service: %v", started.error()), started.error()));
  return Ok();
}

Status StandardProvider::UpdateService(const std::string& name, StartType type) {
  auto service = Open(name, kServiceQueryConfig | kServiceChangeConfig);
  if (!service) return Fail(service.error());
  // A service whose configuration cannot be read is left untouched.
  if (auto config = (*service)->QueryConfig(); !config) return Fail(config.error());
  // Only the start type is written: the system keeps every other setting as
  // it is, so nothing read here can be written back altered.
  if (auto changed = (*service)->ChangeStartType(type); !changed)
    return Fail(WithCause(Errorf("could not update config on service %v", changed.error()), changed.error()));
  return Ok();
}

}  // namespace morvath::sys::svcmgr
