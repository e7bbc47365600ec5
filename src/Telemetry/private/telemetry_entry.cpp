/*
 * Defines the seven allowed telemetry events with their value types, and the per-run record that
 * holds them. New builds the slots in a fixed order and indexes each name to its position.
 * GetEventValue and SetEvent both go through that index and refuse any name it lacks. ToConsoleLog
 * renders the filled slots in slot order, and ToJson serialises the whole record, the index
 * included.
 */
#include "Telemetry/private/telemetry_entry.h"

#include "Common/json/json.h"
#include "Types/format.h"

namespace morvath::telemetry::private_ {

const std::map<std::string, std::string, std::less<>>& AllowedTelemetryEvents() {
  static const std::map<std::string, std::string, std::less<>> allowed = {
      {"IsAgentScheduledPerBoot", std::string(kTypeBool)},
      {"IsUserDataScheduledPerBoot", std::string(kTypeBool)},
      {"AgentCommandErrorCode", std::string(kTypeInt)},
      {"AgentErrorLocation", std::string(kTypeString)},
      {"AdminPasswordTypeCode", std::string(kTypeInt)},
      {"AgentOsArch", std::string(kTypeString)},
      {"IpConflictDetectionCode", std::string(kTypeInt)},
  };
  return allowed;
}

TelemetryEntry TelemetryEntry::New() {
  TelemetryEntry e;
  e.Events = {
      {"AgentOsArch", ""},          {"IsAgentScheduledPerBoot", ""}, {"IsUserDataScheduledPerBoot", ""},
      {"AgentCommandErrorCode", "0"}, {"AgentErrorLocation", ""},    {"AdminPasswordTypeCode", ""},
      {"IpConflictDetectionCode", ""},
  };
  // The index maps a name to its slot position, for example "AgentOsArch"→0 and
  // "IpConflictDetectionCode"→6. Every lookup depends on it matching Events.
  for (size_t i = 0; i < e.Events.size(); ++i) e.EventLookupTable[e.Events[i].Name] = static_cast<int>(i);
  return e;
}

EventValue TelemetryEntry::GetEventValue(std::string_view name) const {
  auto it = EventLookupTable.find(std::string(name));
  // An index entry outside Events yields empty, so a table that disagrees with Events cannot read
  // out of range.
  if (it == EventLookupTable.end() || it->second < 0 || static_cast<size_t>(it->second) >= Events.size()) return {};
  return Events[it->second].Value;
}

bool TelemetryEntry::SetEvent(const Event& event) {
  auto it = EventLookupTable.find(event.Name);
  if (it == EventLookupTable.end() || it->second < 0 || static_cast<size_t>(it->second) >= Events.size()) return false;
  // The whole Event is replaced, name included, in the slot found by name.
  Events[it->second] = event;
  return true;
}

std::string ConsoleLine(std::string_view name, std::string_view value) {
  return Sprintf("MorvathTelemetry: %s=%s", name, value);
}

std::vector<std::string> TelemetryEntry::ToConsoleLog() const {
  std::vector<std::string> lines;
  // Empty slots are skipped. "AgentCommandErrorCode" still appears when never recorded, because
  // New starts it at "0".
  for (const Event& e : Events)
    if (!e.Value.empty()) lines.push_back(ConsoleLine(e.Name, e.Value));
  return lines;
}

std::string TelemetryEntry::ToJson() const { return morvath::common::json::Encode(*this); }

}  // namespace morvath::telemetry::private_
