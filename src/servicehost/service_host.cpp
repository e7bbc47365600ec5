/*
 * Runs the service's life cycle through the installed ServicePlatform. Main hands ServiceMain to
 * the dispatcher. ServiceMain registers ServiceControlHandler, reports START_PENDING then RUNNING,
 * starts RunAgentWorkload on a detached thread and blocks on the process-wide TerminationSignal. A
 * stop or shutdown control, or the worker when the agent's command returns, sets that signal, and
 * ServiceMain then reports STOP_PENDING and STOPPED. Every step goes through LogEvent to
 * WriteEventLogEntry, which registers one event source lazily under a mutex. The platform pointer,
 * event source, signal and ServiceMain end flags are allocated once and never freed, and
 * SetPlatform must run before any other call.
 */
#include "servicehost/service_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "Common/process/stop.h"
#include "Types/format.h"

namespace morvath::servicehost {
namespace {

// Swapped by SetPlatform and read on every call that reaches the system, from the dispatcher's,
// ServiceMain's and the worker's threads alike.
std::atomic<ServicePlatform*> g_platform{nullptr};

ServicePlatform& Platform() {
  ServicePlatform* p = g_platform.load();
  // Any call made before SetPlatform ends here instead of dereferencing null.
  if (p == nullptr) morvath::common::process::Panic("servicehost: no platform installed");
  return *p;
}

// Serialises event writes and the lazy registration of the source. Never
// destroyed, like the termination signal: the detached worker may write
// while the process is ending, so the source stays registered to the end.
struct EventLogState {
  std::mutex mu;
  // Stays empty until a registration succeeds. SetPlatform closes it so the next write registers
  // again through the new platform.
  types::OwnedHandle source;
};

EventLogState& EventLog() {
  static EventLogState* state = new EventLogState();
  return *state;
}

}  // namespace

// The std::thread constructor throws std::system_error when the system refuses a thread. Returning
// false lets ServiceMain end the service instead of letting the exception escape.
bool ServicePlatform::StartDetachedThread(void (*fn)()) {
  try {
    std::thread(fn).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The close and the swap happen under the event mutex, so a concurrent WriteEventLogEntry never
// writes through a source registered by the other platform.
ServicePlatform* SetPlatform(ServicePlatform* platform) {
  EventLogState& log = EventLog();
  std::lock_guard lock(log.mu);
  // The previous platform's source goes with it.
  (void)log.source.Close();
  return g_platform.exchange(platform);
}

std::string GetReasonName(Reason reason) {
  switch (reason) {
    case Reason::ShutdownRequestReceived:
      return "ShutdownRequestReceived";
    case Reason::StopRequestReceived:
      return "StopRequestReceived";
    case Reason::WorkloadComplete:
      return "WorkloadComplete";
  }
  // Reached only for values outside the three enumerators, such as static_cast<Reason>(3), because
  // the switch has no default.
  LogEvent("GetReasonName was provided an unknown Reason", EventSeverity::Error);
  return "";
}

void TerminationSignal::Signal(Reason reason) {
  {
    std::lock_guard lock(mu_);
    signaled_ = true;
    reason_ = reason;
  }
  // Notifying after the lock is released is enough, because the waiter re-checks signaled_ under
  // the mutex.
  cv_.notify_one();
}

Reason TerminationSignal::WaitForTermination() {
  std::unique_lock lock(mu_);
  // The predicate also returns at once when Signal ran before the wait began, so an early signal
  // is never lost.
  cv_.wait(lock, [this] { return signaled_; });
  // Consuming the signal makes the next wait block until a new Signal arrives.
  signaled_ = false;
  return reason_;
}

TerminationSignal& GetTerminationSignal() {
  static TerminationSignal* signal = new TerminationSignal();
  return *signal;
}

std::string GetStateName(uint32_t state) {
  switch (state) {
    case StateStopped:
      return "STOPPED";
    case StateStartPending:
      return "START_PENDING";
    case StateStopPending:
      return "STOP_PENDING";
    case StateRunning:
      return "RUNNING";
    default:
      return "";
  }
}

bool IsValidState(uint32_t state, std::string_view callerName) {
  // Relies on the four states being numbered 1 to 4 without gaps, so 0 and 5 are rejected.
  if (state >= StateStopped && state <= StateRunning) return true;
  LogEvent(std::string(callerName) + " received an invalid state: " + ToHexString(state) + ".", EventSeverity::Error);
  return false;
}

ServiceStatus CreateServiceStatus(uint32_t state) {
  ServiceStatus status;
  status.ServiceType = ServiceTypeOwnProcess;
  status.CurrentState = state;
  // Only RUNNING accepts controls: AcceptStop | AcceptShutdown = 1 | 4 = 5. The pending and
  // stopped states accept none.
  status.ControlsAccepted = state == StateRunning ? (AcceptStop | AcceptShutdown) : 0;
  status.Win32ExitCode = 0;
  status.ServiceSpecificExitCode = 0;
  status.CheckPoint = 0;
  status.WaitHint = (state == StateStartPending || state == StateStopPending) ? PendingWaitHintMs : 0;
  return status;
}

// A 32-bit value fills at most 8 of the 16 digits, so 1063 gives "0x0000000000000427".
std::string ToHexString(uint32_t number) { return Sprintf("0x%016X", number); }

void WriteEventLogEntry(std::string_view text, uint16_t eventType, uint32_t eventId) {
  // The event log is the service's only output: an event that cannot be
  // written (no source, a failed report, a lock or memory the system
  // refuses) is dropped and the service goes on.
  try {
    const std::string insertion = "Service: " + std::string(text);
    EventLogState& log = EventLog();
    std::lock_guard lock(log.mu);
    // The platform is read under the mutex, so SetPlatform cannot swap it between opening the
    // source and writing.
    ServicePlatform& platform = Platform();
    if (!log.source) log.source = platform.OpenEventSource(ServiceName);
    // A failed registration drops only this event, and the next call tries again. The result of
    // WriteEvent is ignored, so a refused write keeps the source registered.
    if (!log.source) return;
    (void)platform.WriteEvent(log.source.get(), eventType, eventId, insertion);
  } catch (const std::exception&) {
  }
}

void LogEvent(std::string_view text, EventSeverity severity) {
  switch (severity) {
    case EventSeverity::Information:
      WriteEventLogEntry(text, EventTypeInformation, EventIdInformation);
      return;
    case EventSeverity::Warning:
      WriteEventLogEntry(text, EventTypeWarning, EventIdWarning);
      return;
    case EventSeverity::Error:
      WriteEventLogEntry(text, EventTypeError, EventIdError);
      return;
  }
  // An unknown severity writes two error events: this notice first, then the caller's text.
  WriteEventLogEntry("Unexpected event severity received.", EventTypeError, EventIdError);
  WriteEventLogEntry(text, EventTypeError, EventIdError);
}

void LogDispatcherResult(uint32_t code) {
  switch (code) {
    case 0:
      LogEvent("StartServiceCtrlDispatcher exited without error.", EventSeverity::Information);
      return;
    case 13:  // ERROR_INVALID_DATA
      LogEvent("An Invalid service table data provided to the Service Control Manager.", EventSeverity::Error);
      return;
    case 1056:  // ERROR_SERVICE_ALREADY_RUNNING
      LogEvent("StartServiceCtrlDispatcher called while the service is already running.", EventSeverity::Error);
      return;
    case 1063:  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
      LogEvent("Failed to connect to the Service Control Manager.", EventSeverity::Error);
      return;
    // Any other code is written in hex, so 5 becomes "...unknown error: 0x0000000000000005.".
    default:
      LogEvent("StartServiceCtrlDispatcher failed with unknown error: " + ToHexString(code) + ".",
               EventSeverity::Error);
  }
}

void ReportStatus(StatusHandle handle, uint32_t state) {
  // An invalid state writes only IsValidState's error and makes no status call.
  if (!IsValidState(state, "ReportStatus")) return;
  const ServiceStatus status = CreateServiceStatus(state);
  std::string outcome;
  EventSeverity severity;
  // The null check comes first, so SetStatus never receives a null handle. It is logged as an
  // error, while a refused call is only a warning.
  if (handle == nullptr) {
    outcome = "The service handle being null caused a failure";
    severity = EventSeverity::Error;
  } else if (!Platform().SetStatus(handle, status)) {
    outcome = "The call to SetServiceStatus failed";
    severity = EventSeverity::Warning;
  } else {
    outcome = "Succeeded";
    severity = EventSeverity::Information;
  }
  // Writes exactly one event per valid call, for example "Succeeded in changing the service state
  // to RUNNING.".
  LogEvent(outcome + " in changing the service state to " + GetStateName(state) + ".", severity);
}

// Only STOP and SHUTDOWN call Signal. INTERROGATE and unknown codes only log, so a signal still
// pending is left untouched.
void ServiceControlHandler(uint32_t control) {
  switch (control) {
    case ControlStop:
      LogEvent("STOP change request received.", EventSeverity::Information);
      GetTerminationSignal().Signal(Reason::StopRequestReceived);
      return;
    case ControlInterrogate:
      LogEvent("INTERROGATE change request received.", EventSeverity::Information);
      return;
    case ControlShutdown:
      LogEvent("SHUTDOWN change request received.", EventSeverity::Information);
      GetTerminationSignal().Signal(Reason::ShutdownRequestReceived);
      return;
    default:
      LogEvent("Unknown change request " + ToHexString(control) + " was received.", EventSeverity::Warning);
  }
}

void RunAgentWorkload() {
  LogEvent("Starting agent workload.", EventSeverity::Information);
  // Blocks this detached thread for the whole run of the agent.
  const int result = Platform().RunCommandInterpreter(AgentCommandLine);
  LogEvent(Sprintf("Agent workload terminated with exit code %d. Triggering service termination.", result),
           EventSeverity::Information);
  // The event is written before the signal, so it always comes before ServiceMain's "Returning"
  // event. If ServiceMain has already returned, the signal stays pending.
  GetTerminationSignal().Signal(Reason::WorkloadComplete);
}

namespace {

// The dispatcher returns as soon as the service reports STOPPED, while
// ServiceMain still writes that report's event; Main waits for it, or the
// process would end first and lose the service's last event.
struct ServiceMainEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool ended = false;
};

ServiceMainEnd& GetServiceMainEnd() {
  static ServiceMainEnd* end = new ServiceMainEnd;  // outlives a late thread
  return *end;
}

void MarkServiceMain(bool ended) {
  ServiceMainEnd& end = GetServiceMainEnd();
  std::lock_guard lock(end.mu);
  (ended ? end.ended : end.started) = true;
  end.cv.notify_all();
}

}  // namespace

void ServiceMain() {
  // Marked before any other step, so Main waits for the end mark once the dispatcher has started
  // ServiceMain.
  MarkServiceMain(false);
  const StatusHandle handle = Platform().RegisterControlHandler(ServiceName, &ServiceControlHandler);
  // The null handle is still passed on. Each later ReportStatus logs its own failure, and the
  // agent runs anyway.
  if (handle == nullptr) LogEvent("ReportStatus received a NULL service handle.", EventSeverity::Error);

  ReportStatus(handle, StateStartPending);
  ReportStatus(handle, StateRunning);

  if (!Platform().StartDetachedThread(&RunAgentWorkload)) {
    // Without the worker nothing would ever end the wait: a service left
    // RUNNING that never runs the agent would hide the failure.
    LogEvent("The agent workload could not be started: the system refused a new thread.", EventSeverity::Error);
    GetTerminationSignal().Signal(Reason::WorkloadComplete);
  }

  LogEvent("ServiceMain is waiting for termination.", EventSeverity::Information);
  // Blocks until a control arrives, the worker finishes or the worker could not be started.
  const Reason reason = GetTerminationSignal().WaitForTermination();
  LogEvent("Returning from ServiceMain with reason " + GetReasonName(reason) + ".", EventSeverity::Information);

  ReportStatus(handle, StateStopPending);
  ReportStatus(handle, StateStopped);
  // Set only after the STOPPED event has been written, which releases Main's wait.
  MarkServiceMain(true);
}

int Main() {
  {
    ServiceMainEnd& end = GetServiceMainEnd();
    std::lock_guard lock(end.mu);
    // Reset on every call, so an end mark left by an earlier run cannot release this run's wait
    // early.
    end.started = end.ended = false;
  }
  LogEvent("Entering main method, starting service", EventSeverity::Information);
  const uint32_t code = Platform().RunDispatcher(ServiceName, &ServiceMain);
  {
    // Bounded: a ServiceMain stuck on an event write must not keep a stopped
    // service's process alive for ever.
    ServiceMainEnd& end = GetServiceMainEnd();
    std::unique_lock lock(end.mu);
    // If the dispatcher never started ServiceMain, !started holds and nothing waits. Otherwise
    // Main waits up to 30000 ms for the end mark.
    end.cv.wait_for(lock, std::chrono::milliseconds(PendingWaitHintMs), [&] { return !end.started || end.ended; });
  }
  LogDispatcherResult(code);
  // The dispatcher's code reaches only the event log, never the exit code.
  return 0;
}

}  // namespace morvath::servicehost
