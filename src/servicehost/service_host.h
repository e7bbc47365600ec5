// The service "Talvern Morvath": reports RUNNING, runs the agent's boot run on
// a detached worker and stops when the agent exits or the Service Control
// Manager asks it to. Every step goes to the event log and nowhere else.
//
// The logic is portable; the Windows calls sit behind ServicePlatform (see
// service_platform.h), so the control flow and every event text can be tested
// natively with a recording fake.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "Common/scope/scoped_override.h"
#include "servicehost/service_platform.h"

namespace morvath::servicehost {

inline constexpr std::string_view ServiceName = "Talvern Morvath";

// The agent's boot run, for the command interpreter. The drive and folder are
// fixed on purpose (never the environment's program-files folder); the
// interpreter takes the doubled backslash and the quotes around the folder.
inline constexpr std::string_view AgentCommandLine = R"(C:\\"Program Files"\Talvern\Morvath\Morvath.exe run)";

// Why ServiceMain stops waiting.
enum class Reason : uint32_t {
  ShutdownRequestReceived = 0,
  StopRequestReceived = 1,
  WorkloadComplete = 2,
};
// The enumerator's name; an unknown value writes an error event and gives "".
std::string GetReasonName(Reason reason);

enum class EventSeverity : uint16_t {
  Information = 0,
  Warning = 1,
  Error = 2,
};

// Windows event types and the identifiers the service writes.
inline constexpr uint16_t EventTypeError = 1;
inline constexpr uint16_t EventTypeWarning = 2;
inline constexpr uint16_t EventTypeInformation = 4;
inline constexpr uint32_t EventIdInformation = 1;
inline constexpr uint32_t EventIdWarning = 2;
inline constexpr uint32_t EventIdError = 3;

// Service states (the Windows numbers).
inline constexpr uint32_t StateStopped = 1;
inline constexpr uint32_t StateStartPending = 2;
inline constexpr uint32_t StateStopPending = 3;
inline constexpr uint32_t StateRunning = 4;

// Service control codes.
inline constexpr uint32_t ControlStop = 1;
inline constexpr uint32_t ControlInterrogate = 4;
inline constexpr uint32_t ControlShutdown = 5;

inline constexpr uint32_t ServiceTypeOwnProcess = 0x10;
inline constexpr uint32_t AcceptStop = 1;
inline constexpr uint32_t AcceptShutdown = 4;
inline constexpr uint32_t PendingWaitHintMs = 30000;

// Wakes ServiceMain. One process-wide instance (GetTerminationSignal); a
// separate instance is only useful in tests.
class TerminationSignal {
 public:
  // A later signal overwrites an earlier one that nobody has consumed.
  void Signal(Reason reason);
  // Waits without a time-out until signalled, then consumes the signal.
  Reason WaitForTermination();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
  Reason reason_ = Reason::ShutdownRequestReceived;
};

// Created on first use and never destroyed: the detached worker may still
// signal it while the process is ending.
TerminationSignal& GetTerminationSignal();

// "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING"; "" for anything else.
std::string GetStateName(uint32_t state);
// True for states 1 to 4; otherwise writes an error event naming the caller.
bool IsValidState(uint32_t state, std::string_view callerName);
ServiceStatus CreateServiceStatus(uint32_t state);

// "0x" and the number in upper-case hexadecimal, zero-padded to 16 digits.
std::string ToHexString(uint32_t number);

// Writes "Service: " + text with the given type and identifier. The event
// source is registered on first use and kept; a failed registration drops
// the event and the next write tries again.
void WriteEventLogEntry(std::string_view text, uint16_t eventType, uint32_t eventId);
void LogEvent(std::string_view text, EventSeverity severity);
void LogDispatcherResult(uint32_t code);

void ReportStatus(StatusHandle handle, uint32_t state);
void ServiceControlHandler(uint32_t control);
void RunAgentWorkload();
void ServiceMain();

// The program's work: runs the dispatcher and always gives exit code 0.
int Main();

// The Windows calls in use. Production installs WindowsServicePlatform once
// at start; tests install a fake for a scope (ScopedPlatform). Installing one
// forgets the event source registered through the previous one. Returns the
// platform it replaced.
ServicePlatform* SetPlatform(ServicePlatform* platform);
using ScopedPlatform = morvath::common::scope::ScopedOverride<&SetPlatform>;

}  // namespace morvath::servicehost
