// The time a log line is stamped with, when no clock is given to the logger.
#pragma once

#include <cstdint>

#include "Types/clock.h"

namespace morvath::dependencies::logger {

// A stamp shows whole seconds, while reading the system's precise time is a
// good part of what a line costs (under Wine it is a call into the host). So
// the precise time is read again only once the system's tick count, which
// moves every 10 to 16 ms and costs next to nothing to read, has moved: a
// stamp may lag the true time by one tick, never more. Elsewhere than on
// Windows every reading is precise. Not synchronised: its logger reads it under
// the logger's own lock.
class StampClock final : public Clock {
 public:
  TimePoint Now() override;
  MonotonicTime Monotonic() override { return real_.Monotonic(); }
  void Sleep(Duration d) override { real_.Sleep(d); }

 private:
  RealClock real_;
  bool read_ = false;
  uint64_t tick_ = 0;
  TimePoint last_{};
};

}  // namespace morvath::dependencies::logger
