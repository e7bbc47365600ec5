// Every wait, retry and timestamp goes through a Clock so tests can drive time.
#pragma once

#include <chrono>

namespace morvath {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks the calling thread for d; nothing for zero or less.
  virtual void Sleep(Duration d) = 0;
};

class RealClock final : public Clock {
 public:
  TimePoint Now() override;
  void Sleep(Duration d) override;
};

}  // namespace morvath
