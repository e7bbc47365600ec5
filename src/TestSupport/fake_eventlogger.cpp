#include "TestSupport/fake_eventlogger.h"

#include "Common/syserror/syserror.h"

namespace morvath::testing {

namespace {

morvath::Error InvalidHandle() { return morvath::common::syserror::StandardError(morvath::common::syserror::kErrorInvalidHandle); }

}  // namespace

std::string EventTypeName(morvath::dependencies::eventlogger::EventType type) {
  switch (type) {
    case morvath::dependencies::eventlogger::EventType::kError:
      return "Error";
    case morvath::dependencies::eventlogger::EventType::kWarning:
      return "Warning";
    case morvath::dependencies::eventlogger::EventType::kInformation:
      return "Information";
  }
  return "type " + std::to_string(static_cast<int>(type));
}

// ---------------------------------------------------------------- FakeEventApi

Result<types::OwnedHandle> FakeEventApi::RegisterEventSource(const std::string& source) {
  std::lock_guard lock(mu_);
  registrations_.push_back(source);
  if (registerError_) return Fail(*registerError_);
  const uintptr_t h = next_++;
  open_.insert(h);
  return types::OwnedHandle(reinterpret_cast<SourceHandle>(h),
                            [this](SourceHandle v) { return Deregister(reinterpret_cast<uintptr_t>(v)); });
}

Status FakeEventApi::ReportEvent(SourceHandle handle, morvath::dependencies::eventlogger::EventType type, uint16_t category,
                                 morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  std::lock_guard lock(mu_);
  const auto source = reinterpret_cast<uintptr_t>(handle);
  if (!open_.contains(source)) return Fail(InvalidHandle());
  if (reportError_) return Fail(*reportError_);
  events_.push_back({type, id, text, category, source});
  return Ok();
}

Status FakeEventApi::Deregister(uintptr_t source) {
  std::lock_guard lock(mu_);
  if (!open_.contains(source)) return Fail(InvalidHandle());
  deregistrations_.push_back(source);
  // The system releases the handle even when it reports a failure.
  open_.erase(source);
  if (deregisterError_) return Fail(*deregisterError_);
  return Ok();
}

std::vector<std::string> FakeEventApi::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::vector<LoggedEvent> FakeEventApi::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<uintptr_t> FakeEventApi::Deregistrations() const {
  std::lock_guard lock(mu_);
  return deregistrations_;
}

size_t FakeEventApi::OpenSources() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

void FakeEventApi::FailRegister(MaybeError err) {
  std::lock_guard lock(mu_);
  registerError_ = std::move(err);
}
void FakeEventApi::FailReport(MaybeError err) {
  std::lock_guard lock(mu_);
  reportError_ = std::move(err);
}
void FakeEventApi::FailDeregister(MaybeError err) {
  std::lock_guard lock(mu_);
  deregisterError_ = std::move(err);
}

// ---------------------------------------------------------------- FakeEventLogger

Status FakeEventLogger::CloseEventLogHandler() {
  std::lock_guard lock(mu_);
  ++closeCalls_;
  source_.reset();
  if (closeError_) return Fail(*closeError_);
  return Ok();
}

Status FakeEventLogger::CreateCustomLog(morvath::sys::registry::Provider& reg, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    createCalls_.push_back(name);
    if (createError_) return Fail(*createError_);
  }
  return morvath::dependencies::eventlogger::CreateCustomLogIn(reg, name);
}

bool FakeEventLogger::LogExists(morvath::sys::registry::Provider& reg, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    existsCalls_.push_back(name);
    if (logExists_) return *logExists_;
  }
  return morvath::dependencies::eventlogger::LogExistsIn(reg, name);
}

Status FakeEventLogger::OpenEventLogHandler(const std::string& source) {
  std::lock_guard lock(mu_);
  ++openCalls_;
  if (source.empty()) return Fail(morvath::Error("Specify event log source"));
  if (openError_) return Fail(*openError_);
  source_ = source;
  return Ok();
}

Status FakeEventLogger::Write(morvath::dependencies::eventlogger::EventType type, morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  std::lock_guard lock(mu_);
  events_.push_back({type, id, text, 0, 0});
  if (writeError_) return Fail(*writeError_);
  return Ok();
}

Status FakeEventLogger::Error(morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  return Write(morvath::dependencies::eventlogger::EventType::kError, id, text);
}
Status FakeEventLogger::Info(morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  return Write(morvath::dependencies::eventlogger::EventType::kInformation, id, text);
}
Status FakeEventLogger::Warning(morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  return Write(morvath::dependencies::eventlogger::EventType::kWarning, id, text);
}

std::vector<LoggedEvent> FakeEventLogger::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<LoggedEvent> FakeEventLogger::Events(morvath::dependencies::eventlogger::EventType type) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedEvent> out;
  for (const auto& e : events_)
    if (e.type == type) out.push_back(e);
  return out;
}

bool FakeEventLogger::HasEvent(morvath::dependencies::eventlogger::EventId id, std::optional<morvath::dependencies::eventlogger::EventType> type) const {
  std::lock_guard lock(mu_);
  for (const auto& e : events_)
    if (e.id == id && (!type || e.type == *type)) return true;
  return false;
}

std::string FakeEventLogger::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : events_) out += EventTypeName(e.type) + " " + std::to_string(e.id) + ": " + e.text + "\n";
  return out;
}

void FakeEventLogger::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::optional<std::string> FakeEventLogger::Source() const {
  std::lock_guard lock(mu_);
  return source_;
}
int FakeEventLogger::OpenCalls() const {
  std::lock_guard lock(mu_);
  return openCalls_;
}
int FakeEventLogger::CloseCalls() const {
  std::lock_guard lock(mu_);
  return closeCalls_;
}
std::vector<std::string> FakeEventLogger::CreateCustomLogCalls() const {
  std::lock_guard lock(mu_);
  return createCalls_;
}
std::vector<std::string> FakeEventLogger::LogExistsCalls() const {
  std::lock_guard lock(mu_);
  return existsCalls_;
}

void FakeEventLogger::FailOpen(MaybeError err) {
  std::lock_guard lock(mu_);
  openError_ = std::move(err);
}
void FakeEventLogger::FailClose(MaybeError err) {
  std::lock_guard lock(mu_);
  closeError_ = std::move(err);
}
void FakeEventLogger::FailCreateCustomLog(MaybeError err) {
  std::lock_guard lock(mu_);
  createError_ = std::move(err);
}
void FakeEventLogger::FailWrites(MaybeError err) {
  std::lock_guard lock(mu_);
  writeError_ = std::move(err);
}
void FakeEventLogger::SetLogExists(std::optional<bool> exists) {
  std::lock_guard lock(mu_);
  logExists_ = exists;
}

}  // namespace morvath::testing
