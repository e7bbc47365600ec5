// A service manager for tests: services held in memory by name, each with a
// state and a start type. Unknown services fail the way the system does
// ("could not access service: ..." with code 1060, counting as Stopped and
// disabled). ControlService moves the service to the wanted state at once;
// stop is refused for a stopped service, as the system refuses it. Every call
// is recorded (args: name, then the numbers in decimal) and any operation can
// be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "Sys/svcmgr/svcmgr.h"
#include "TestSupport/call_recorder.h"

namespace morvath::testing {

class FakeServiceProvider : public morvath::sys::svcmgr::Provider, public CallRecorder {
 public:
  Status ControlService(const std::string& name, morvath::sys::svcmgr::Cmd cmd, morvath::sys::svcmgr::State wanted) override;
  StartTypeResult GetServiceStartType(const std::string& name) override;
  StatusResult GetServiceStatus(const std::string& name) override;
  Status StartService(const std::string& name) override;
  Status UpdateService(const std::string& name, morvath::sys::svcmgr::StartType type) override;

  // ---- set-up and inspection
  void AddService(const std::string& name, morvath::sys::svcmgr::State state = morvath::sys::svcmgr::Stopped,
                  morvath::sys::svcmgr::StartType type = morvath::sys::svcmgr::StartManual);
  void RemoveService(const std::string& name);
  bool HasService(const std::string& name) const;
  morvath::sys::svcmgr::State StateOf(const std::string& name) const;
  morvath::sys::svcmgr::StartType StartTypeOf(const std::string& name) const;
  // A control leaves the service in this state instead of the wanted one, so
  // that the caller sees "timeout waiting for service to go to state=%d"; a
  // start that succeeds leaves it there instead of Running.
  void StickInState(const std::string& name, morvath::sys::svcmgr::State state);

  // The error of a service that does not exist.
  static Error NotInstalledError();

 private:
  struct Service {
    morvath::sys::svcmgr::State state = morvath::sys::svcmgr::Stopped;
    morvath::sys::svcmgr::StartType type = morvath::sys::svcmgr::StartManual;
    morvath::sys::svcmgr::State stuck = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Service> services_;
};

}  // namespace morvath::testing
