// The Windows calls that the service host makes, behind one interface so that
// its control flow runs against a recording fake in tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "Types/owned_handle.h"

namespace morvath::servicehost {

// Opaque Windows handles, as the calls borrow them: an event source (HANDLE,
// owned through the OwnedHandle that OpenEventSource gives) and a service
// status handle (SERVICE_STATUS_HANDLE, which the system never wants closed).
// Null means none.
using EventSourceHandle = types::OwnedHandle::Value;
using StatusHandle = void*;

// The fields of SERVICE_STATUS, in its order.
struct ServiceStatus {
  uint32_t ServiceType = 0;
  uint32_t CurrentState = 0;
  uint32_t ControlsAccepted = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// Operations are named apart from the Windows functions, whose names are
// macros once <windows.h> is in.
class ServicePlatform {
 public:
  virtual ~ServicePlatform() = default;

  // RegisterEventSourceA on the local machine; empty on failure. The source
  // is deregistered when its owner goes.
  virtual types::OwnedHandle OpenEventSource(std::string_view sourceName) = 0;
  // ReportEventA: category 0, no user, one insertion string, no raw data.
  virtual bool WriteEvent(EventSourceHandle source, uint16_t eventType, uint32_t eventId,
                          std::string_view insertion) = 0;

  // RegisterServiceCtrlHandlerA; null on failure. `handler` is called with
  // each control code.
  virtual StatusHandle RegisterControlHandler(std::string_view serviceName, void (*handler)(uint32_t)) = 0;
  virtual bool SetStatus(StatusHandle handle, const ServiceStatus& status) = 0;
  // StartServiceCtrlDispatcherA with a table of one service whose entry calls
  // `serviceMain`. Gives 0 once the service has stopped, else the system's
  // last error code.
  virtual uint32_t RunDispatcher(std::string_view serviceName, void (*serviceMain)()) = 0;

  // Runs `commandLine` through the command interpreter of the system folder
  // ("/c"), with the null device as its standard streams and a console
  // without a window, waits without a time limit and gives its exit code, or
  // -1 when no interpreter could be started.
  virtual int RunCommandInterpreter(std::string_view commandLine) = 0;

  // Starts `fn` on a new thread that nobody joins; false when the system
  // refuses the thread.
  virtual bool StartDetachedThread(void (*fn)());
};

}  // namespace morvath::servicehost
