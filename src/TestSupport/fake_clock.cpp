#include "TestSupport/fake_clock.h"

namespace morvath::testing {

FakeClock::FakeClock(TimePoint start) : start_(start), now_(start) {}

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Sleep(Duration d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  if (d.count() > 0) now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

Duration FakeClock::Elapsed() const {
  std::lock_guard lock(mu_);
  return now_ - start_;
}

}  // namespace morvath::testing
