/*
 * Maps event names and startup stages to event IDs, creates and looks up custom event logs in the
 * registry, and reports events through one registered event source. StandardProvider keeps that
 * source handle under a mutex: OpenEventLogHandler sets it, Error, Info and Warning report through
 * it, and CloseEventLogHandler releases it. Reporting with no handle fails without reaching the
 * system.
 */
#include "Dependencies/eventlogger/eventlogger.h"

#include "Common/config/paths.h"
#include "Types/format.h"

namespace morvath::dependencies::eventlogger {

const EventIdTable& GeneralEventIds() {
  static const EventIdTable table = {
      {"agentService", 0},     {"replaceStateFile", 10}, {"waitSerialPort", 100}, {"waitSysprep", 200},
      {"waitPrimaryNic", 300}, {"waitMetadata", 400},    {"windowsReady", 5000},
  };
  return table;
}

namespace {

// Names missing from the table give ID 0, the same ID as agentService, so the result alone cannot
// tell an unknown name from that entry.
EventId Lookup(const EventIdTable& table, std::string_view name) {
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

std::string LogKeyPath(const std::string& name) { return std::string(EventLogKey) + "\\" + name; }

}  // namespace

EventId GeneralEventId(std::string_view name) { return Lookup(GeneralEventIds(), name); }
// Each stage has a fixed base ID. The final return covers a value outside the enumerators and
// gives 0, like SysprepSpecialize.
EventId StageEventId(morvath::common::config::Stage stage) {
  using enum morvath::common::config::Stage;
  switch (stage) {
    case SysprepSpecialize:
      return 0;
    case Boot:
      return 1000;
    case Network:
      return 2000;
    case PreReady:
      return 3000;
    case PostReady:
      return 6000;
    case PostReadyUserData:
      return 7000;
  }
  return 0;
}

// Builds EventLogKey\name with its TypesSupported value, then a source subkey of the same name
// that holds EventMessageFile. A failure partway through leaves the keys already made in place.
Status CreateCustomLogIn(morvath::sys::registry::Provider& reg, const std::string& name) {
  // The log's key; an existing one is an error and stops here.
  if (auto st = reg.CreateSubKey(std::string(EventLogKey), name); !st) return st;
  const std::string logKey = LogKeyPath(name);
  if (auto st = reg.SetLocalMachineDwordValue(logKey, "TypesSupported", TypesSupported); !st)
    return Fail(Errorf("Failed to set TypesSupported in registry: %w", st.error()));
  // The event source of the same name inside the log.
  if (auto st = reg.CreateSubKey(logKey, name); !st) return st;
  if (auto st = reg.SetLocalMachineExpandStringValue(logKey + "\\" + name, "EventMessageFile",
                                                     morvath::common::config::Paths().EventMessageDllPath);
      !st)
    return Fail(Errorf("Failed to set EventMessageFile in registry: %w", st.error()));
  return Ok();
}

// A log counts as existing either as its own key under EventLogKey or as a source of that name
// under the Application log.
bool LogExistsIn(morvath::sys::registry::Provider& reg, const std::string& name) {
  return reg.LocalMachineKeyExists(LogKeyPath(name)) ||
         reg.LocalMachineKeyExists(std::string(EventLogKey) + "\\Application\\" + name);
}

StandardProvider::StandardProvider(std::shared_ptr<EventApi> api) : api_(std::move(api)) {}

StandardProvider::~StandardProvider() = default;

Status StandardProvider::CloseEventLogHandler() {
  std::lock_guard lock(mu_);
  if (!evtlogger) return Ok();
  // Forgotten even when deregistering fails: the handle is no longer ours to
  // use, and a second close must not hand it to the system again.
  return evtlogger.Close();
}

Status StandardProvider::CreateCustomLog(morvath::sys::registry::Provider& reg, const std::string& name) {
  return CreateCustomLogIn(reg, name);
}

Status StandardProvider::Error(EventId id, const std::string& text) { return Report(EventType::kError, id, text); }
Status StandardProvider::Info(EventId id, const std::string& text) {
  return Report(EventType::kInformation, id, text);
}
Status StandardProvider::Warning(EventId id, const std::string& text) {
  return Report(EventType::kWarning, id, text);
}

bool StandardProvider::LogExists(morvath::sys::registry::Provider& reg, const std::string& name) { return LogExistsIn(reg, name); }

// The source is registered before the lock is taken, so a slow registration does not block
// reporting. Only the swap of the handle happens under the lock.
Status StandardProvider::OpenEventLogHandler(const std::string& source) {
  if (source.empty()) return Fail(morvath::Error("Specify event log source"));
  auto handle = api_->RegisterEventSource(source);
  if (!handle) return Fail(handle.error());
  std::lock_guard lock(mu_);
  // A second registration replaces (and so deregisters) the first.
  evtlogger = std::move(*handle);
  return Ok();
}

// Holding the lock for the whole report keeps the handle from being replaced or closed while
// ReportEvent uses it.
Status StandardProvider::Report(EventType type, EventId id, const std::string& text) {
  std::lock_guard lock(mu_);
  if (!evtlogger) return Fail(morvath::Error("no event log source registered"));
  // An insertion string ends at its first NUL; cut there rather than lose the entry.
  const std::string insertion = text.substr(0, text.find('\0'));
  return api_->ReportEvent(evtlogger.get(), type, 0, id, insertion);
}

}  // namespace morvath::dependencies::eventlogger
