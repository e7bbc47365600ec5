/*
 * Event-log doubles. FakeEventApi keeps numbered source registrations in a set of open handles.
 * RegisterEventSource adds a number and returns a handle whose deleter runs Deregister,
 * ReportEvent accepts entries only for numbers still in the set, and Deregister removes them.
 * FakeEventLogger keeps the entries written through Error, Info and Warning together with the open
 * source, and it hands log creation and lookup to the registry-based eventlogger functions. Both
 * ask CallRecorder for a scripted failure on each call and guard their own state with a mutex.
 */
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
  // Any value outside the three handled enumerators comes out as "type N", where N is its integer
  // value.
  return "type " + std::to_string(static_cast<int>(type));
}

// ---------------------------------------------------------------- FakeEventApi

Result<types::OwnedHandle> FakeEventApi::RegisterEventSource(const std::string& source) {
  // The source name goes into registrations_ before the scripted failure is checked, so failed
  // registrations still appear in Registrations().
  const MaybeError err = Record("RegisterEventSource", {source});
  std::lock_guard lock(mu_);
  registrations_.push_back(source);
  if (err) return Fail(*err);
  // Numbers only count up, so a handle that has been deregistered stays unknown afterwards.
  const uintptr_t h = next_++;
  open_.insert(h);
  // The deleter captures this, so the FakeEventApi must outlive every handle it hands out.
  return types::OwnedHandle(reinterpret_cast<SourceHandle>(h),
                            [this](SourceHandle v) { return Deregister(reinterpret_cast<uintptr_t>(v)); });
}

Status FakeEventApi::ReportEvent(SourceHandle handle, morvath::dependencies::eventlogger::EventType type, uint16_t category,
                                 morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  const MaybeError err = Record("ReportEvent", {std::to_string(id), text});
  std::lock_guard lock(mu_);
  const auto source = reinterpret_cast<uintptr_t>(handle);
  // An unknown or already deregistered handle fails with the invalid-handle error before any
  // scripted failure is considered, and nothing is stored.
  if (!open_.contains(source)) return Fail(InvalidHandle());
  if (err) return Fail(*err);
  events_.push_back({type, id, text, category, source});
  return Ok();
}

Status FakeEventApi::Deregister(uintptr_t source) {
  const MaybeError err = Record("DeregisterEventSource", {std::to_string(source)});
  std::lock_guard lock(mu_);
  // An unknown source is neither added to deregistrations_ nor erased. A known one is added even
  // when a failure is scripted.
  if (!open_.contains(source)) return Fail(InvalidHandle());
  deregistrations_.push_back(source);
  // The system releases the handle even when it reports a failure.
  open_.erase(source);
  if (err) return Fail(*err);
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

// ---------------------------------------------------------------- FakeEventLogger

Status FakeEventLogger::CloseEventLogHandler() {
  const MaybeError err = Record("CloseEventLogHandler");
  std::lock_guard lock(mu_);
  // source_ is cleared before a scripted failure is returned, so a failing close still leaves no
  // open source.
  source_.reset();
  if (err) return Fail(*err);
  return Ok();
}

Status FakeEventLogger::CreateCustomLog(morvath::sys::registry::Provider& reg, const std::string& name) {
  if (auto err = Record("CreateCustomLog", {name})) return Fail(*err);
  // After recording, creation runs the registry logic on reg, so any further error comes from that
  // registry.
  return morvath::dependencies::eventlogger::CreateCustomLogIn(reg, name);
}

bool FakeEventLogger::LogExists(morvath::sys::registry::Provider& reg, const std::string& name) {
  (void)Record("LogExists", {name});  // an answer, never a failure
  {
    // The lock covers only the read of logExists_; the registry query below runs without mu_.
    std::lock_guard lock(mu_);
    if (logExists_) return *logExists_;
  }
  return morvath::dependencies::eventlogger::LogExistsIn(reg, name);
}

Status FakeEventLogger::OpenEventLogHandler(const std::string& source) {
  const MaybeError err = Record("OpenEventLogHandler", {source});
  // An empty source is rejected before the scripted failure is looked at. source_ changes only on
  // success, so a failed open keeps any earlier source.
  if (source.empty()) return Fail(morvath::Error("Specify event log source"));
  if (err) return Fail(*err);
  std::lock_guard lock(mu_);
  source_ = source;
  return Ok();
}

Status FakeEventLogger::Write(const std::string& op, morvath::dependencies::eventlogger::EventType type,
                              morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    // Category and source stay 0, because entries written here go through no registration.
    events_.push_back({type, id, text, 0, 0});
  }
  // Record's op is the caller's name ("Error", "Info" or "Warning"), which a scripted failure must
  // use.
  if (auto err = Record(op, {std::to_string(id), text})) return Fail(*err);
  return Ok();
}

Status FakeEventLogger::Error(morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  return Write("Error", morvath::dependencies::eventlogger::EventType::kError, id, text);
}
Status FakeEventLogger::Info(morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  return Write("Info", morvath::dependencies::eventlogger::EventType::kInformation, id, text);
}
Status FakeEventLogger::Warning(morvath::dependencies::eventlogger::EventId id, const std::string& text) {
  return Write("Warning", morvath::dependencies::eventlogger::EventType::kWarning, id, text);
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
  // Example line: "Warning 7: disk low" for a warning entry with id 7.
  for (const auto& e : events_) out += EventTypeName(e.type) + " " + std::to_string(e.id) + ": " + e.text + "\n";
  return out;
}

void FakeEventLogger::Clear() {
  std::lock_guard lock(mu_);
  // Only events_ is emptied. Recorded calls, source_ and the LogExists override remain, so
  // OpenCalls and the call lists still count from the start.
  events_.clear();
}

std::optional<std::string> FakeEventLogger::Source() const {
  std::lock_guard lock(mu_);
  return source_;
}
// Counts come from CallRecorder, so calls that failed as scripted are included.
int FakeEventLogger::OpenCalls() const { return static_cast<int>(Count("OpenEventLogHandler")); }
int FakeEventLogger::CloseCalls() const { return static_cast<int>(Count("CloseEventLogHandler")); }

namespace {
std::vector<std::string> FirstArguments(const std::vector<RecordedCall>& calls) {
  std::vector<std::string> out;
  // CreateCustomLog and LogExists always record exactly one argument, the name, so front() has an
  // element for the calls passed here.
  for (const auto& c : calls) out.push_back(c.args.front());
  return out;
}
}  // namespace

std::vector<std::string> FakeEventLogger::CreateCustomLogCalls() const { return FirstArguments(Calls("CreateCustomLog")); }
std::vector<std::string> FakeEventLogger::LogExistsCalls() const { return FirstArguments(Calls("LogExists")); }
void FakeEventLogger::SetLogExists(std::optional<bool> exists) {
  std::lock_guard lock(mu_);
  logExists_ = exists;
}

}  // namespace morvath::testing
