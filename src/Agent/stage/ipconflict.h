// The address-conflict check before the ready message: whether the system
// event log holds an address conflict since the last boot, recorded as a
// telemetry value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "Agent/names.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::agent::stage {

// The WMI rows the address-conflict check reads.
struct Win32_OperatingSystem {
  static constexpr std::string_view kWmiClass = "Win32_OperatingSystem";
  std::string LastBootUpTime;  // CIM date-time text: yyyymmddHHMMSS.mmmmmmsUUU
  static constexpr auto Fields() {
    return std::tuple{Field{"LastBootUpTime", "", &Win32_OperatingSystem::LastBootUpTime}};
  }
};
struct Win32_NTLogEvent {
  static constexpr std::string_view kWmiClass = "Win32_NTLogEvent";
  std::optional<int64_t> EventCode;
  std::optional<std::string> Message;
  std::optional<std::string> SourceName;
  std::optional<std::string> TimeGenerated;
  std::optional<std::string> Type;
  static constexpr auto Fields() {
    using T = Win32_NTLogEvent;
    return std::tuple{Field{"EventCode", "", &T::EventCode}, Field{"Message", "", &T::Message},
                      Field{"SourceName", "", &T::SourceName}, Field{"TimeGenerated", "", &T::TimeGenerated},
                      Field{"Type", "", &T::Type}};
  }
};

inline constexpr std::string_view kLastBootQuery = "SELECT LastBootUpTime FROM Win32_OperatingSystem";
inline constexpr std::string_view kIpConflictQuery =
    "SELECT * FROM Win32_NTLogEvent\n\t\t\tWHERE Logfile = 'System'\n\t\t\tand EventCode = 4199\n\t\t\tand "
    "TimeGenerated >= '%s'";

// A CIM date-time text converted to UTC and written as the conflict query
// compares it: "yyyymmddHHMMSS.mmmmmm-000". An error for any other text.
Result<std::string> BootTimeForQuery(std::string_view cimDateTime);

// Records IpConflictDetectionCode: 1 when an address conflict was logged
// since boot, 0 when none, 2 when the boot time is unknown, 3 when the event
// log cannot be queried.
void checkForIpConflicts(Util& util);

}  // namespace morvath::agent::stage
