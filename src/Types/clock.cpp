#include "Types/clock.h"

#include <thread>

namespace morvath {

TimePoint RealClock::Now() { return std::chrono::system_clock::now(); }

MonotonicTime RealClock::Monotonic() { return std::chrono::steady_clock::now(); }

void RealClock::Sleep(Duration d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace morvath
