#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "Types/clock.h"

namespace morvath::testing {

// A clock that only moves when told to: Sleep advances it at once and records
// the duration, so waits and retries run instantly in tests. Sleep and
// Advance move the wall clock and the monotonic reading together; SetWallTime
// moves the wall clock alone, as a change of the system time does.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 50)));
  TimePoint Now() override;
  MonotonicTime Monotonic() override;
  void Sleep(Duration d) override;
  void Advance(Duration d);
  void SetWallTime(TimePoint t);
  std::vector<Duration> Sleeps() const;
  int SleepCount() const;
  // Time passed since construction (monotonic: wall-clock jumps do not count).
  Duration Elapsed() const;

  // Called after each sleep with its number (1 for the first), outside the
  // clock's lock: the world a wait polls can change while it sleeps.
  std::function<void(int sleepNumber)> onSleep;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
};

}  // namespace morvath::testing
