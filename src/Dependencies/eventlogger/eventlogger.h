// The agent's own Windows event log "Talvern Morvath": creating the log in the
// registry, registering its event source and writing entries, plus the fixed
// tables of base identifiers of the agent's steps and stages that the boot run
// composes entry identifiers from (each task's identifiers stand in its row of
// the agent's task table).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Common/config/paths.h"
#include "Sys/registry/registry.h"
#include "Types/error.h"
#include "Types/owned_handle.h"

namespace morvath::dependencies::eventlogger {

using EventId = uint32_t;

// The Windows event types an entry is written with.
enum class EventType : uint16_t { kError = 1, kWarning = 2, kInformation = 4 };

// Name of the agent's log and of its event source.
inline constexpr std::string_view LogName = "Talvern Morvath";
inline constexpr std::string_view SourceName = "Talvern Morvath";
// HKLM key under which the logs are registered.
inline constexpr std::string_view EventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
// Error, warning and information.
inline constexpr uint32_t TypesSupported = 7;

// ------------------------------------------------------------ identifiers
using EventIdTable = std::map<std::string, EventId, std::less<>>;

// Steps of the agent ("agentService", "waitSerialPort", ...).
const EventIdTable& GeneralEventIds();

// The lookup giving 0 for a name missing from the table.
EventId GeneralEventId(std::string_view name);
// The base identifier of a stage's entries; "sysprepSpecialize" has none (0).
EventId StageEventId(morvath::common::config::Stage stage);

// ------------------------------------------------------------ the log
class Provider {
 public:
  virtual ~Provider() = default;

  // Deregisters the event source when one is registered.
  virtual Status CloseEventLogHandler() = 0;
  // Registers the log `name` (and a source of the same name inside it) in the
  // registry, pointing the source at the agent's message library.
  virtual Status CreateCustomLog(morvath::sys::registry::Provider& reg, const std::string& name) = 0;
  virtual Status Error(EventId id, const std::string& text) = 0;
  virtual Status Info(EventId id, const std::string& text) = 0;
  // True when the log `name`, or a source of that name in the Application log, exists.
  virtual bool LogExists(morvath::sys::registry::Provider& reg, const std::string& name) = 0;
  virtual Status OpenEventLogHandler(const std::string& source) = 0;
  virtual Status Warning(EventId id, const std::string& text) = 0;
};

// The algorithms behind CreateCustomLog and LogExists, shared with test fakes.
Status CreateCustomLogIn(morvath::sys::registry::Provider& reg, const std::string& name);
bool LogExistsIn(morvath::sys::registry::Provider& reg, const std::string& name);

// The system's event-source calls, one seam so that tests can record what
// would be written (Wine accepts every entry and keeps none).
class EventApi {
 public:
  // A registered source as ReportEvent borrows it.
  using SourceHandle = types::OwnedHandle::Value;
  virtual ~EventApi() = default;
  // Registers `source` on the local machine; the registration ends
  // (DeregisterEventSource) when its owner closes it or goes.
  virtual Result<types::OwnedHandle> RegisterEventSource(const std::string& source) = 0;
  // One entry with `text` as its only insertion string, no binary data and no
  // user identifier.
  virtual Status ReportEvent(SourceHandle source, EventType type, uint16_t category, EventId id,
                             const std::string& text) = 0;
};

// The running system's event log (Windows builds only).
std::shared_ptr<EventApi> SystemEventApi();

class StandardProvider : public Provider {
 public:
  // Writes to the running system's event log (Windows builds only).
  StandardProvider();
  explicit StandardProvider(std::shared_ptr<EventApi> api);
  // A source still registered is deregistered when the provider goes.
  ~StandardProvider() override;
  StandardProvider(const StandardProvider&) = delete;
  StandardProvider& operator=(const StandardProvider&) = delete;

  Status CloseEventLogHandler() override;
  Status CreateCustomLog(morvath::sys::registry::Provider& reg, const std::string& name) override;
  Status Error(EventId id, const std::string& text) override;
  Status Info(EventId id, const std::string& text) override;
  bool LogExists(morvath::sys::registry::Provider& reg, const std::string& name) override;
  Status OpenEventLogHandler(const std::string& source) override;
  Status Warning(EventId id, const std::string& text) override;

 private:
  Status Report(EventType type, EventId id, const std::string& text);

  std::shared_ptr<EventApi> api_;
  std::mutex mu_;
  // The registered event source, if any.
  types::OwnedHandle evtlogger;
};

}  // namespace morvath::dependencies::eventlogger
