// Off Windows the C library knows the zone's own abbreviation.

#include <ctime>

#include "Agent/task/consolelog/consolelog.h"
#include "Types/clock.h"

namespace morvath::agent::task::consolelog {

ZoneFacts LocalTimeZone() {
  const std::optional<std::tm> local = LocalCalendarTime(std::chrono::system_clock::now());
  if (!local) return ZoneFacts{"", FormatUtcOffset(0)};
  return ZoneFacts{ZoneAbbreviation(local->tm_zone ? local->tm_zone : ""),
                   FormatUtcOffset(static_cast<int>(local->tm_gmtoff / 60))};
}

}  // namespace morvath::agent::task::consolelog
