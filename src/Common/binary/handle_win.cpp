/*
 * Closes a raw handle, turning a failed close into a Status holding the system's error code.
 */
#include "Common/binary/handle_win.h"

#include "Common/win/unique_any_win.h"

namespace morvath::common {

Status CloseHandle(HANDLE handle) {
  if (!::CloseHandle(handle)) {
    const DWORD code = ::GetLastError();
    return Fail(Error::WithCode(win::ErrorText(code), code));
  }
  return Ok();
}

}  // namespace morvath::common
