#include "Common/win/system_library_win.h"

namespace morvath::win {

Result<SystemLibrary> SystemLibrary::Load(const wchar_t* dllName) {
  HMODULE m = ::LoadLibraryExW(dllName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) {
    const DWORD code = ::GetLastError();
    return Fail(Error::WithCode("failed to load system library " + Narrow(dllName) + ": " + common::syserror::SystemText(code), code));
  }
  return SystemLibrary(m);
}

}  // namespace morvath::win
