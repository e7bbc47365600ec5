// Test doubles of the event log:
//  - FakeEventApi records what the event-log provider hands to the system
//    (registrations, entries with type, category, identifier and text) and
//    refuses handles that are not registered, as the system does.
//  - FakeEventLogger replaces the whole morvath::dependencies::eventlogger::Provider: it records
//    every entry and call, and creates and looks up the log through the
//    registry it is given (a FakeRegistry in most tests).
// Both take scripted failures through CallRecorder, by the operation names
// of their interfaces (FakeEventApi also "DeregisterEventSource", the end of
// a registration), and are thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Dependencies/eventlogger/eventlogger.h"
#include "TestSupport/call_recorder.h"

namespace morvath::testing {

struct LoggedEvent {
  morvath::dependencies::eventlogger::EventType type;
  morvath::dependencies::eventlogger::EventId id = 0;
  std::string text;
  uint16_t category = 0;
  uintptr_t source = 0;  // the registration's number

  bool operator==(const LoggedEvent&) const = default;
};

class FakeEventApi : public morvath::dependencies::eventlogger::EventApi, public CallRecorder {
 public:
  // Registrations are numbered; ending one is recorded as a deregistration.
  Result<types::OwnedHandle> RegisterEventSource(const std::string& source) override;
  Status ReportEvent(SourceHandle source, morvath::dependencies::eventlogger::EventType type, uint16_t category, morvath::dependencies::eventlogger::EventId id,
                     const std::string& text) override;

  // Source names registered so far, in order.
  std::vector<std::string> Registrations() const;
  std::vector<LoggedEvent> Events() const;
  // Registrations ended so far, in order.
  std::vector<uintptr_t> Deregistrations() const;
  // Handles registered and not yet deregistered. A failing deregistration
  // still releases its handle, as the system does.
  size_t OpenSources() const;

 private:
  mutable std::mutex mu_;
  Status Deregister(uintptr_t source);

  uintptr_t next_ = 0x100;
  std::vector<std::string> registrations_;
  std::set<uintptr_t> open_;
  std::vector<LoggedEvent> events_;
  std::vector<uintptr_t> deregistrations_;
};

class FakeEventLogger : public morvath::dependencies::eventlogger::Provider, public CallRecorder {
 public:
  Status CloseEventLogHandler() override;
  Status CreateCustomLog(morvath::sys::registry::Provider& reg, const std::string& name) override;
  Status Error(morvath::dependencies::eventlogger::EventId id, const std::string& text) override;
  Status Info(morvath::dependencies::eventlogger::EventId id, const std::string& text) override;
  bool LogExists(morvath::sys::registry::Provider& reg, const std::string& name) override;
  Status OpenEventLogHandler(const std::string& source) override;
  Status Warning(morvath::dependencies::eventlogger::EventId id, const std::string& text) override;

  // Entries written so far (whether or not a source was opened, and also
  // those whose Error, Info or Warning call was told to fail), in order.
  std::vector<LoggedEvent> Events() const;
  std::vector<LoggedEvent> Events(morvath::dependencies::eventlogger::EventType type) const;
  // Whether an entry with that identifier (and type, when given) was written.
  bool HasEvent(morvath::dependencies::eventlogger::EventId id, std::optional<morvath::dependencies::eventlogger::EventType> type = std::nullopt) const;
  // All entries as "Type id: text" lines (for assertion messages).
  std::string Dump() const;
  void Clear();

  // The source of the last successful OpenEventLogHandler, until it is closed.
  std::optional<std::string> Source() const;
  int OpenCalls() const;
  int CloseCalls() const;
  // Names passed to CreateCustomLog / LogExists, in order.
  std::vector<std::string> CreateCustomLogCalls() const;
  std::vector<std::string> LogExistsCalls() const;

  // Overrides the registry lookup of LogExists (nullopt: ask the registry).
  void SetLogExists(std::optional<bool> exists);

 private:
  Status Write(const std::string& op, morvath::dependencies::eventlogger::EventType type,
               morvath::dependencies::eventlogger::EventId id, const std::string& text);

  mutable std::mutex mu_;
  std::vector<LoggedEvent> events_;
  std::optional<std::string> source_;
  std::optional<bool> logExists_;
};

// "Error", "Warning" or "Information".
std::string EventTypeName(morvath::dependencies::eventlogger::EventType type);

}  // namespace morvath::testing
