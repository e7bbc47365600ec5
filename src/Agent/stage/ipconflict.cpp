/*
 * Sends the telemetry value IpConflictDetectionCode: 0 when the event query finds no IP conflict
 * events since the last boot, 1 when it finds some, 2 when the boot time cannot be had and 3 when
 * the event query fails. The boot time comes from WMI's Win32_OperatingSystem as local time with a
 * minute offset. BootTimeForQuery converts it to UTC with a zero offset before it is formatted
 * into the event query.
 */
#include "Agent/stage/ipconflict.h"

#include <chrono>
#include <vector>

#include "Dependencies/util/util.h"
#include "Sys/wmi/provider.h"
#include "Telemetry/telemetry.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::stage {
namespace {

// Accepts only ASCII digits and rejects empty text. The longest field parsed is six digits, so out
// stays at most 999999.
bool ParseDigits(std::string_view text, int& out) {
  if (text.empty()) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Result<std::string> BootTimeForQuery(std::string_view text) {
  // yyyymmddHHMMSS.mmmmmmsUUU: the offset is the local zone's, in minutes.
  auto bad = [&] { return Fail(Errorf("unexpected boot time %q", text)); };
  // Checks the fixed layout before any digits are read: 25 characters, a dot at index 14 and a
  // sign at index 21.
  if (text.size() != 25 || text[14] != '.' || (text[21] != '+' && text[21] != '-')) return bad();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0, offset = 0;
  if (!ParseDigits(text.substr(0, 4), year) || !ParseDigits(text.substr(4, 2), month) ||
      !ParseDigits(text.substr(6, 2), day) || !ParseDigits(text.substr(8, 2), hour) ||
      !ParseDigits(text.substr(10, 2), minute) || !ParseDigits(text.substr(12, 2), second) ||
      !ParseDigits(text.substr(15, 6), micro) || !ParseDigits(text.substr(22, 3), offset)) {
    return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Windows keeps no time before 1601.
  if (!date.ok() || year < 1601 || hour > 23 || minute > 59 || second > 60) return bad();
  using namespace std::chrono;
  sys_time<microseconds> local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micro);
  // The offset is subtracted: a time of 01:30:00.500000 with +060 becomes 00:30:00.500000. A time
  // of 00:30 with +060 rolls back to 23:30 on the previous day, and a '-' offset adds its minutes
  // instead.
  const sys_time<microseconds> utc = local - minutes(text[21] == '+' ? offset : -offset);
  const sys_days utcDay = floor<days>(utc);
  const year_month_day d(utcDay);
  // A UTC year past 9999 would not fit the four-digit year field of the result.
  if (d.year() > std::chrono::year(9999)) return bad();
  // Splits the time since UTC midnight into hours, minutes, seconds and microseconds for the
  // output fields.
  const hh_mm_ss<microseconds> t(utc - utcDay);
  return Sprintf("%04d%02d%02d%02d%02d%02d.%06d-000", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                 static_cast<unsigned>(d.day()), t.hours().count(), t.minutes().count(), t.seconds().count(),
                 t.subseconds().count());
}

void checkForIpConflicts(Util& util) {
  int64_t code = 0;
  std::vector<Win32_OperatingSystem> os;
  Status booted = util.Wmi->Query(std::string(kLastBootQuery), os);
  // Starts as a failure, so a query that succeeds but returns no row still yields code 2.
  Result<std::string> bootTime = Fail(Error("the query gave no row"));
  if (!booted) {
    bootTime = Fail(booted.error());
  } else if (!os.empty()) {
    // Only the first row's boot time is used.
    bootTime = BootTimeForQuery(os.front().LastBootUpTime);
  }
  if (!bootTime) {
    util.Logger->Warnf("Failed to get last boot time: %+v", bootTime.error());
    code = 2;
  } else {
    std::vector<Win32_NTLogEvent> events;
    if (auto st = util.Wmi->Query(Sprintf(kIpConflictQuery, *bootTime), events); !st) {
      util.Logger->Warnf("Failed to query event log for IP conflict events: %+v", st.error());
      code = 3;
    } else {
      code = events.empty() ? 0 : 1;
    }
  }
  // A telemetry failure is only logged, and the function returns nothing either way.
  if (auto st = morvath::telemetry::SendTelemetryInt("IpConflictDetectionCode", code); !st) {
    util.Logger->Warnf("Failed to log telemetry for 'IpConflictDetectionCode': %+v", st.error());
  }
}

}  // namespace morvath::agent::stage
