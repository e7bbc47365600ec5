/*
 * Reads the Windows zone settings, using the daylight name and bias while daylight time applies
 * and the standard ones otherwise.
 */
#include <windows.h>

#include "Agent/task/consolelog/consolelog.h"
#include "Common/win/unique_any_win.h"

namespace morvath::agent::task::consolelog {

ZoneFacts LocalTimeZone() {
  TIME_ZONE_INFORMATION tz{};
  const DWORD id = ::GetTimeZoneInformation(&tz);
  // UTC = local time + bias; the daylight bias applies while daylight time does.
  LONG bias = tz.Bias;
  const wchar_t* name = tz.StandardName;
  if (id == TIME_ZONE_ID_DAYLIGHT) {
    bias += tz.DaylightBias;
    name = tz.DaylightName;
  } else if (id == TIME_ZONE_ID_STANDARD) {
    bias += tz.StandardBias;
  } else if (id == TIME_ZONE_ID_INVALID) {
    return ZoneFacts{"", FormatUtcOffset(0)};
  }
  // Negated because the offset is local time minus UTC: a bias of 300 gives an offset of -300
  // minutes.
  return ZoneFacts{ZoneAbbreviation(morvath::common::win::Narrow(name)), FormatUtcOffset(-static_cast<int>(bias))};
}

}  // namespace morvath::agent::task::consolelog
