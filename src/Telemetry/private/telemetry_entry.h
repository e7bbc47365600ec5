// The facts of one boot run: seven named slots kept in a fixed order, stored
// as one JSON line in "telemetry.log" and offered as console lines at the end.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Types/record.h"

namespace morvath::telemetry::private_ {

using EventName = std::string;
using EventValue = std::string;
using EventType = std::string;

inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeInt = "int";
inline constexpr std::string_view kTypeString = "string";

// Every event a run may record, with the type of its value.
const std::map<std::string, std::string, std::less<>>& AllowedTelemetryEvents();

struct Event {
  EventName Name;
  EventValue Value;
  static constexpr auto Fields() {
    return std::tuple{Field{"Name", "", &Event::Name}, Field{"Value", "", &Event::Value}};
  }
};

struct TelemetryEntry {
  bool IsProcessed = false;
  bool IsUploaded = false;
  std::vector<Event> Events;
  std::map<std::string, int> EventLookupTable;

  static constexpr auto Fields() {
    return std::tuple{Field{"IsProcessed", "", &TelemetryEntry::IsProcessed},
                      Field{"IsUploaded", "", &TelemetryEntry::IsUploaded},
                      Field{"Events", "", &TelemetryEntry::Events},
                      Field{"EventLookupTable", "", &TelemetryEntry::EventLookupTable}};
  }

  // A record with the seven slots in their fixed order; only
  // "AgentCommandErrorCode" starts with a value ("0").
  static TelemetryEntry New();

  // The value in the slot of that name; empty for a name without a slot.
  EventValue GetEventValue(std::string_view name) const;
  // Stores the event in the slot of its name; false when no slot has that name.
  bool SetEvent(const Event& event);
  // "MorvathTelemetry: <name>=<value>" for every slot with a value, in slot order.
  std::vector<std::string> ToConsoleLog() const;
  // The compact JSON object (no line end).
  std::string ToJson() const;
};

// One console line of telemetry.
std::string ConsoleLine(std::string_view name, std::string_view value);

}  // namespace morvath::telemetry::private_
