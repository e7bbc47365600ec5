#pragma once

#include <mutex>
#include <vector>

#include "Types/clock.h"

namespace morvath::testing {

// A clock that only moves when told to: Sleep advances it at once and records
// the duration, so waits and retries run instantly in tests.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 50)));
  TimePoint Now() override;
  void Sleep(Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps() const;
  // Time passed since construction.
  Duration Elapsed() const;

 private:
  mutable std::mutex mu_;
  TimePoint start_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
};

}  // namespace morvath::testing
