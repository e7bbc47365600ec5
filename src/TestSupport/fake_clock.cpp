/*
 * Holds the wall time, the monotonic elapsed time and the sleep log under one mutex; Sleep and
 * Advance move both times, SetWallTime only the wall time.
 */
#include "TestSupport/fake_clock.h"

namespace morvath::testing {

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

// After Advance(5s) this reads 24h+5s, whatever SetWallTime did.
MonotonicTime FakeClock::Monotonic() {
  std::lock_guard lock(mu_);
  // Far from the epoch, like a real reading.
  return MonotonicTime(std::chrono::hours(24)) + std::chrono::duration_cast<MonotonicTime::duration>(elapsed_);
}

void FakeClock::Sleep(Duration d) {
  int number = 0;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    number = static_cast<int>(sleeps_.size());
    // A zero or negative sleep is logged but moves no time.
    if (d.count() > 0) {
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      elapsed_ += d;
    }
  }
  // The callback runs unlocked, so it may call Now or Advance without deadlock.
  if (onSleep) onSleep(number);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  elapsed_ += d;
}

void FakeClock::SetWallTime(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

int FakeClock::SleepCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sleeps_.size());
}

Duration FakeClock::Elapsed() const {
  std::lock_guard lock(mu_);
  return elapsed_;
}

}  // namespace morvath::testing
