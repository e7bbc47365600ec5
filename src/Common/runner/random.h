// The system's cryptographic random source, the one source of random bytes:
// the runner's end markers, passwords, GUIDs and temporary names.
#pragma once

#include <span>
#include <string>

#include "Types/error.h"

namespace morvath::common::runner {

// Fills `out` entirely with random bytes from the system's cryptographic source.
Status FillRandom(std::span<char> out);

}  // namespace morvath::common::runner
