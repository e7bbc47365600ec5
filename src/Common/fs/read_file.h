// Reading a whole file straight from the operating system, for the few
// readers that do not go through the file-system interface.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "Types/error.h"

namespace morvath::common::fs {

// The file's whole content; a file larger than maxBytes is refused with an
// error naming it. Errors carry the system's code (not-found included).
Result<std::string> ReadWholeFile(const std::string& path,
                                  size_t maxBytes = std::numeric_limits<size_t>::max());

}  // namespace morvath::common::fs
