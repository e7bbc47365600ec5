/*
 * Reuses one precise reading until the system tick count moves.
 */
#include <windows.h>

#include "Dependencies/logger/stamp_clock.h"

namespace morvath::dependencies::logger {

TimePoint StampClock::Now() {
  const uint64_t tick = ::GetTickCount64();
  // read_ makes the very first call read.
  if (!read_ || tick != tick_) {
    last_ = real_.Now();
    tick_ = tick;
    read_ = true;
  }
  return last_;
}

}  // namespace morvath::dependencies::logger
