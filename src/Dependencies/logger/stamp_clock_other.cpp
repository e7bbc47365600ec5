/*
 * Off Windows, every stamp is a fresh precise reading.
 */
#include "Dependencies/logger/stamp_clock.h"

namespace morvath::dependencies::logger {

TimePoint StampClock::Now() { return real_.Now(); }

}  // namespace morvath::dependencies::logger
