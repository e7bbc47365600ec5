// A recording stand-in for the service host's Windows calls. The dispatcher
// runs the service's entry on a thread of its own, as the Service Control
// Manager does, and the agent run can be held until the test releases it.
// Like the real dispatcher it returns once the service reports STOPPED, while
// the service's thread goes on; that thread then waits a moment for the
// dispatcher's caller to write an event, so a caller that does not wait for
// the service's last events shows in their order.
// Each call takes scripted failures through CallRecorder, by its name here
// ("OpenEventSource", "WriteEvent", "RegisterControlHandler", "SetStatus",
// "RunDispatcher", "StartDetachedThread"), and fails the way the system
// does: no handle, false, or for RunDispatcher the error's code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/call_recorder.h"
#include "servicehost/service_platform.h"

namespace morvath::testing {

class FakeServicePlatform : public servicehost::ServicePlatform, public CallRecorder {
 public:
  struct Event {
    uint16_t Type = 0;
    uint32_t Id = 0;
    std::string Text;
    bool operator==(const Event&) const = default;
  };

  // What the fake does (set before use).
  int AgentExitCode = 0;
  bool HoldAgent = false;           // the agent runs until ReleaseAgent()

  FakeServicePlatform() = default;
  // Waits for the service's thread.
  ~FakeServicePlatform() override;

  // The source's closing does nothing: the service host keeps its source
  // past the fake that gave it.
  types::OwnedHandle OpenEventSource(std::string_view sourceName) override;
  bool WriteEvent(servicehost::EventSourceHandle source, uint16_t eventType, uint32_t eventId,
                   std::string_view insertion) override;
  servicehost::StatusHandle RegisterControlHandler(std::string_view serviceName,
                                                       void (*handler)(uint32_t)) override;
  bool SetStatus(servicehost::StatusHandle handle, const servicehost::ServiceStatus& status) override;
  uint32_t RunDispatcher(std::string_view serviceName, void (*serviceMain)()) override;
  int RunCommandInterpreter(std::string_view commandLine) override;
  bool StartDetachedThread(void (*fn)()) override;

  // Delivers a control code to the registered handler, as the dispatcher does.
  void SendControl(uint32_t control);
  // Blocks until the agent run has started (held agents only make sense here).
  void WaitForAgentStart();
  void ReleaseAgent();

  std::vector<Event> Events() const;
  std::vector<std::string> EventTexts() const;
  std::vector<std::string> SourceRegistrations() const;
  std::vector<servicehost::ServiceStatus> Statuses() const;
  std::vector<std::string> HandlerRegistrations() const;
  std::vector<std::string> DispatchedServices() const;
  std::vector<std::string> CommandLines() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> sources_;
  std::vector<servicehost::ServiceStatus> statuses_;
  std::vector<std::string> handlers_;
  std::vector<std::string> dispatched_;
  std::vector<std::string> commands_;
  void (*handler_)(uint32_t) = nullptr;
  bool agentStarted_ = false;
  bool agentReleased_ = false;
  std::thread service_;
  std::thread::id serviceThread_;
  bool stopReported_ = false;
  bool serviceEnded_ = false;
  int writesAfterStop_ = 0;  // by a thread other than the service's
};

}  // namespace morvath::testing
