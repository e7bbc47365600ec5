/*
 * Records the service host's platform calls and plays the dispatcher against them. RunDispatcher
 * runs the service's entry on a thread of its own and blocks until that thread reports STOPPED
 * through SetStatus or returns. SetStatus on STOPPED then holds the service thread for up to 200
 * ms, or until another thread writes an event. All the recorded lists and the flags that order
 * these threads share one mutex and one condition variable. Handles are the addresses of two
 * file-local tokens, and the methods compare incoming handles against them.
 */
#include "TestSupport/fake_service_platform.h"

#include "servicehost/service_host.h"

#include <chrono>
#include <thread>

namespace morvath::testing {
namespace {
// Any non-null value serves as a handle.
int g_sourceToken;
int g_statusToken;
}  // namespace

types::OwnedHandle FakeServicePlatform::OpenEventSource(std::string_view sourceName) {
  const MaybeError err = Record("OpenEventSource", {std::string(sourceName)});
  std::lock_guard lock(mu_);
  sources_.emplace_back(sourceName);
  // The source name is kept even when an injected failure makes the open return an empty handle.
  if (err) return {};
  // The closer returns Ok and frees nothing, because the token is static.
  return types::OwnedHandle(&g_sourceToken, [](types::OwnedHandle::Value) { return Ok(); });
}

bool FakeServicePlatform::WriteEvent(servicehost::EventSourceHandle source, uint16_t eventType, uint32_t eventId,
                                      std::string_view insertion) {
  const MaybeError err = Record("WriteEvent", {std::string(insertion)});
  std::lock_guard lock(mu_);
  // Only the source token's address is accepted, so a handle from a failed open gives false and
  // the event is not kept.
  if (err || source != &g_sourceToken) return false;
  events_.push_back({eventType, eventId, std::string(insertion)});
  // Counts writes made after STOPPED by any thread but the service's, which ends the wait in
  // SetStatus. For example, the service reports STOPPED and the dispatcher's caller then writes
  // one event: the count becomes 1 and the service thread goes on at once.
  if (stopReported_ && std::this_thread::get_id() != serviceThread_) {
    ++writesAfterStop_;
    cv_.notify_all();
  }
  return true;
}

servicehost::StatusHandle FakeServicePlatform::RegisterControlHandler(std::string_view serviceName,
                                                                          void (*handler)(uint32_t)) {
  const MaybeError err = Record("RegisterControlHandler", {std::string(serviceName)});
  std::lock_guard lock(mu_);
  // The handler is stored even when the call is told to fail; a later registration replaces it.
  handlers_.emplace_back(serviceName);
  handler_ = handler;
  return err ? nullptr : &g_statusToken;
}

bool FakeServicePlatform::SetStatus(servicehost::StatusHandle handle,
                                           const servicehost::ServiceStatus& status) {
  const MaybeError err = Record("SetStatus");
  std::unique_lock lock(mu_);
  if (err || handle != &g_statusToken) return false;
  statuses_.push_back(status);
  // Setting stopReported_ releases the wait in RunDispatcher.
  if (status.CurrentState == servicehost::StateStopped) {
    stopReported_ = true;
    cv_.notify_all();
    // The dispatcher returns now; give its caller the time to write first.
    cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return writesAfterStop_ > 0; });
  }
  return true;
}

// The service thread locks mu_ when it ends, so it must finish before the fake is destroyed.
FakeServicePlatform::~FakeServicePlatform() {
  if (service_.joinable()) service_.join();
}

uint32_t FakeServicePlatform::RunDispatcher(std::string_view serviceName, void (*serviceMain)()) {
  {
    std::lock_guard lock(mu_);
    dispatched_.emplace_back(serviceName);
  }
  // The name is kept before the failure check, so failed dispatches still appear; the result is
  // the injected error's code, or 0 when it has none.
  if (auto err = Record("RunDispatcher", {std::string(serviceName)})) return err->Code().value_or(0);
  // A service thread of an earlier dispatch ends by taking the lock.
  if (service_.joinable()) service_.join();
  std::unique_lock lock(mu_);
  // These flags are reset on each dispatch, so a second dispatch does not see the first one's
  // stop.
  stopReported_ = serviceEnded_ = false;
  writesAfterStop_ = 0;
  service_ = std::thread([this, serviceMain] {
    serviceMain();
    std::lock_guard ended(mu_);
    serviceEnded_ = true;
    cv_.notify_all();
  });
  // mu_ is held until the wait below releases it, so serviceThread_ is set before any WriteEvent
  // from the new thread can compare against it.
  serviceThread_ = service_.get_id();
  // This returns 0 while the service thread may still be running.
  cv_.wait(lock, [this] { return stopReported_ || serviceEnded_; });
  return 0;
}

int FakeServicePlatform::RunCommandInterpreter(std::string_view commandLine) {
  std::unique_lock lock(mu_);
  commands_.emplace_back(commandLine);
  agentStarted_ = true;
  cv_.notify_all();
  // agentReleased_ is never reset, so after one ReleaseAgent a later held run does not wait.
  if (HoldAgent) cv_.wait(lock, [this] { return agentReleased_; });
  return AgentExitCode;
}

bool FakeServicePlatform::StartDetachedThread(void (*fn)()) {
  if (Record("StartDetachedThread")) return false;
  // Without an injected failure, the base class starts the thread.
  return ServicePlatform::StartDetachedThread(fn);
}

void FakeServicePlatform::SendControl(uint32_t control) {
  // The handler is copied under the lock and called outside it, so a handler that calls SetStatus
  // or WriteEvent can take mu_.
  void (*handler)(uint32_t);
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (handler != nullptr) handler(control);
}

void FakeServicePlatform::WaitForAgentStart() {
  std::unique_lock lock(mu_);
  // agentStarted_ is never reset, so after the first run this returns at once.
  cv_.wait(lock, [this] { return agentStarted_; });
}

void FakeServicePlatform::ReleaseAgent() {
  std::lock_guard lock(mu_);
  agentReleased_ = true;
  cv_.notify_all();
}

std::vector<FakeServicePlatform::Event> FakeServicePlatform::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> FakeServicePlatform::EventTexts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> texts;
  for (const Event& e : events_) texts.push_back(e.Text);
  return texts;
}

std::vector<std::string> FakeServicePlatform::SourceRegistrations() const {
  std::lock_guard lock(mu_);
  return sources_;
}

std::vector<servicehost::ServiceStatus> FakeServicePlatform::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

std::vector<std::string> FakeServicePlatform::HandlerRegistrations() const {
  std::lock_guard lock(mu_);
  return handlers_;
}

std::vector<std::string> FakeServicePlatform::DispatchedServices() const {
  std::lock_guard lock(mu_);
  return dispatched_;
}

std::vector<std::string> FakeServicePlatform::CommandLines() const {
  std::lock_guard lock(mu_);
  return commands_;
}

}  // namespace morvath::testing
