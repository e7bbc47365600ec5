// The one way Win32 code turns a Windows error code into an Error: the
// running system's own text for the code (FormatMessageW), the code, and
// "does not exist" for the not-found codes (syserror.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common/syserror/syserror.h"

namespace morvath::common::syserror {

// The system's message for a code (a Win32 error or an HRESULT) in the
// user's language, as the system gives it (line end included); empty when it
// has none.
std::string SystemMessage(uint32_t code);

// SystemMessage without its line end and trailing blanks; FallbackText when
// the system has no message.
std::string SystemText(uint32_t code);

// SystemError with the system's text.
Error FromCode(uint32_t code);

// FromCode(GetLastError()).
Error LastError();

// SyscallError(what, LastError()).
Error LastSyscallError(std::string_view what);

}  // namespace morvath::common::syserror
