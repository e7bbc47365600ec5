// Pieces that the tests against Wine's real Service Control Manager share.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

#include "Common/win/unique_any_win.h"

namespace morvath::testing::scm {

// The Windows form (Z:\...) of the Unix path in an environment variable;
// empty when it is unset.
inline std::wstring WindowsPathFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return L"";
  std::wstring p = L"Z:" + morvath::common::win::Wide(v);
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  return p;
}

// The service's status as the system reports it.
inline SERVICE_STATUS_PROCESS QueryRaw(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s), &needed);
  return s;
}

}  // namespace morvath::testing::scm
