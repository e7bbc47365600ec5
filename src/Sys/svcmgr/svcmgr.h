// The agent's access to Windows services: a service's state and start type,
// starting it, sending it a control and waiting for the state that follows,
// and changing its start type. Services are named by their key names (not
// display names), passed to the system unchanged.
//
// Every operation opens the service with only the rights it needs and closes
// it again before it returns, so a provider holds no state and may be used
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Types/clock.h"
#include "Types/error.h"

// <windows.h> renames StartService to StartServiceW in files that include it;
// the name is kept as it is inside this header (see Provider::StartServiceW).
#pragma push_macro("StartService")
#undef StartService

namespace morvath::sys::svcmgr {

// A Windows service state.
using State = uint32_t;
inline constexpr State Stopped = 1;
inline constexpr State StartPending = 2;
inline constexpr State StopPending = 3;
inline constexpr State Running = 4;
inline constexpr State ContinuePending = 5;
inline constexpr State PausePending = 6;
inline constexpr State Paused = 7;

// A Windows service control code (1 to 14, 128 and up user-defined). The
// agent only ever sends Stop; the others named here need their own access
// right (AccessForControl).
using Cmd = uint32_t;
inline constexpr Cmd Stop = 1;
inline constexpr Cmd Pause = 2;
inline constexpr Cmd Continue = 3;
inline constexpr Cmd Interrogate = 4;
inline constexpr Cmd ParamChange = 6;
inline constexpr Cmd NetBindAdd = 7;
inline constexpr Cmd NetBindRemove = 8;
inline constexpr Cmd NetBindEnable = 9;
inline constexpr Cmd NetBindDisable = 10;

// A service start type (the Windows values).
using StartType = uint32_t;
inline constexpr StartType StartAutomatic = 2;
inline constexpr StartType StartManual = 3;
inline constexpr StartType StartDisabled = 4;

// The state's name ("Stopped", "Running", ...). Any value outside 1..7 is a
// programming error and stops the process with "Invalid State Code %d".
std::string ToString(State state);

class Provider {
 public:
  virtual ~Provider() = default;

  // Sends `cmd` and waits until the service reaches `wanted`: a status query
  // every 300 ms, giving up 10 s after the control was sent.
  // Errors: "could not send control=%d: %v" (stopping a service that is not
  // running is refused this way), "could not retrieve service status: %v",
  // "timeout waiting for service to go to state=%d", or the open error.
  virtual Status ControlService(const std::string& name, Cmd cmd, State wanted) = 0;
  // On any failure: StartDisabled together with the error.
  struct StartTypeResult {
    StartType Type = StartDisabled;
    MaybeError Err;
  };
  virtual StartTypeResult GetServiceStartType(const std::string& name) = 0;
  // On any failure: Stopped together with the error (a service that cannot
  // be opened or queried counts as stopped).
  struct StatusResult {
    State Current = Stopped;
    MaybeError Err;
  };
  virtual StatusResult GetServiceStatus(const std::string& name) = 0;
  // Starts the service with no arguments: "cannot start service: %v".
  virtual Status StartService(const std::string& name) = 0;
  // Changes the start type and nothing else of the service's configuration:
  // "could not update config on service %v" when the system refuses.
  virtual Status UpdateService(const std::string& name, StartType type) = 0;

  // What a call of StartService becomes in a file that includes <windows.h>.
  Status StartServiceW(const std::string& name) { return StartService(name); }
};

// ---------------------------------------------------------------- the seam
// What StandardProvider needs of the Service Control Manager. Production:
// NewSystemScm() (Win32 on Windows; elsewhere every call fails). Tests use a
// recording fake.

// Access rights (the Windows values).
inline constexpr uint32_t kScManagerConnect = 0x0001;
inline constexpr uint32_t kServiceQueryConfig = 0x0001;
inline constexpr uint32_t kServiceChangeConfig = 0x0002;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceStart = 0x0010;
inline constexpr uint32_t kServiceStop = 0x0020;
inline constexpr uint32_t kServicePauseContinue = 0x0040;
inline constexpr uint32_t kServiceInterrogate = 0x0080;
inline constexpr uint32_t kServiceUserDefinedControl = 0x0100;

// The rights that sending `cmd` needs (without the status query of the wait).
uint32_t AccessForControl(Cmd cmd);

// The basic configuration of a service, as the system reports it.
struct ServiceConfig {
  uint32_t ServiceType = 0;
  StartType Start = 0;
  uint32_t ErrorControl = 0;
  std::string BinaryPathName{};
  std::string LoadOrderGroup{};
  uint32_t TagId = 0;
  std::vector<std::string> Dependencies{};
  std::string ServiceStartName{};
  std::string DisplayName{};
};

// An open service handle; the destructor closes it.
class ScmService {
 public:
  virtual ~ScmService() = default;
  // The process-information form of the status query.
  virtual Result<State> QueryStatus() = 0;
  // Sends a control; gives the state the system reports after it.
  virtual Result<State> Control(Cmd cmd) = 0;
  virtual Status Start() = 0;
  virtual Result<ServiceConfig> QueryConfig() = 0;
  // Changes the start type only (every other setting is left as it is).
  virtual Status ChangeStartType(StartType type) = 0;
};

// A connection to the local Service Control Manager; the destructor closes it.
class ScmManager {
 public:
  virtual ~ScmManager() = default;
  virtual Result<std::unique_ptr<ScmService>> OpenService(const std::string& name, uint32_t access) = 0;
};

class Scm {
 public:
  virtual ~Scm() = default;
  virtual Result<std::unique_ptr<ScmManager>> Connect(uint32_t access) = 0;
};

std::shared_ptr<Scm> NewSystemScm();

// The production provider.
class StandardProvider : public Provider {
 public:
  StandardProvider();
  // `clock` must outlive the provider.
  StandardProvider(std::shared_ptr<Scm> scm, Clock& clock);

  Status ControlService(const std::string& name, Cmd cmd, State wanted) override;
  StartTypeResult GetServiceStartType(const std::string& name) override;
  StatusResult GetServiceStatus(const std::string& name) override;
  Status StartService(const std::string& name) override;
  Status UpdateService(const std::string& name, StartType type) override;

 private:
  Result<std::unique_ptr<ScmService>> Open(const std::string& name, uint32_t access);

  std::shared_ptr<Scm> scm_;
  Clock* clock_;
};

}  // namespace morvath::sys::svcmgr

#pragma pop_macro("StartService")
