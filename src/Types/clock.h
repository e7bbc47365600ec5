// Every wait, retry and timestamp goes through a Clock so tests can drive time.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

namespace morvath {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;
// A reading that only moves forward: for measuring how long something took,
// which a change of the system time (the agent sets it itself) must not
// shorten or lengthen.
using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time, for timestamps.
  virtual TimePoint Now() = 0;
  // The monotonic reading, for limits on waits.
  virtual MonotonicTime Monotonic() = 0;
  // Blocks the calling thread for d; nothing for zero or less.
  virtual void Sleep(Duration d) = 0;
};

class RealClock final : public Clock {
 public:
  TimePoint Now() override;
  MonotonicTime Monotonic() override;
  void Sleep(Duration d) override;
};

// The calendar fields of `t` in the machine's time zone, and in UTC; nullopt
// when the C library cannot convert it.
std::optional<std::tm> LocalCalendarTime(TimePoint t);
std::optional<std::tm> UtcCalendarTime(TimePoint t);

}  // namespace morvath
