// Binds functions of system libraries that are not Known DLLs, loading them
// from the system folder only (never through the search path).
#pragma once

#include <windows.h>

#include <string>

#include "Common/win/unique_any_win.h"
#include "Types/error.h"

namespace morvath::win {

class SystemLibrary {
 public:
  // Loads e.g. L"wevtapi.dll" with LOAD_LIBRARY_SEARCH_SYSTEM32.
  static Result<SystemLibrary> Load(const wchar_t* dllName);

  template <class Fn>
  Result<Fn*> Get(const char* procName) const {
    FARPROC p = ::GetProcAddress(module_.get(), procName);
    if (!p) {
      const DWORD code = ::GetLastError();
      return Fail(Error::WithCode(std::string("failed to find procedure ") + procName + ": " + common::syserror::SystemText(code), code));
    }
    return reinterpret_cast<Fn*>(reinterpret_cast<void*>(p));
  }

  HMODULE handle() const { return module_.get(); }

 private:
  explicit SystemLibrary(HMODULE m) : module_(m) {}
  UniqueModule module_;
};

}  // namespace morvath::win
