// Closing a system handle with the system's error, for code that holds a raw
// handle outside an RAII owner.
#pragma once

#include <windows.h>

#include "Types/error.h"

namespace morvath::common {

Status CloseHandle(HANDLE handle);

}  // namespace morvath::common
