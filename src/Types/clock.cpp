/*
 * Wraps the system and steady clocks and sleeping, and converts a time point to local or UTC
 * calendar fields.
 */
#include "Types/clock.h"

#include <thread>

namespace morvath {

TimePoint RealClock::Now() { return std::chrono::system_clock::now(); }

MonotonicTime RealClock::Monotonic() { return std::chrono::steady_clock::now(); }

void RealClock::Sleep(Duration d) {
  // A zero or negative duration returns at once without sleeping.
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

std::optional<std::tm> LocalCalendarTime(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm fields{};
#ifdef _WIN32
  // A conversion the C library rejects gives nullopt rather than zeroed fields.
  if (localtime_s(&fields, &secs) != 0) return std::nullopt;
#else
  if (localtime_r(&secs, &fields) == nullptr) return std::nullopt;
#endif
  return fields;
}

std::optional<std::tm> UtcCalendarTime(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm fields{};
#ifdef _WIN32
  // The UTC form follows the same rule as the local one.
  if (gmtime_s(&fields, &secs) != 0) return std::nullopt;
#else
  if (gmtime_r(&secs, &fields) == nullptr) return std::nullopt;
#endif
  return fields;
}

}  // namespace morvath
