// Names of temporary files and folders: the pattern with a random decimal
// number in place of its last "*", or appended when it has none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::common::fs {

// op is the operation named in the error ("createtemp", "mkdirtemp"); a
// pattern holding a path separator is refused.
Result<std::string> TempName(std::string_view op, std::string_view pattern, uint32_t number);
// A number from a process-wide generator seeded from the system's entropy.
uint32_t RandomTempNumber();

}  // namespace morvath::common::fs
