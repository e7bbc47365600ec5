// Pieces that the tests against Wine's real Service Control Manager share.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <string>
#include <string_view>

#include "Common/win/unique_any_win.h"
#include "TestSupport/standin_win.h"

namespace morvath::testing::scm {

// The Windows form (Z:\...) of the Unix path in an environment variable;
// empty when it is unset.
inline std::wstring WindowsPathFromEnv(const char* name) {
  return morvath::common::win::Wide(morvath::testing::TestDoubleWinPathFromEnv(name));
}

// The service's status as the system reports it.
inline SERVICE_STATUS_PROCESS QueryRaw(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s), &needed);
  return s;
}

// Ends the process that the system reports for a service, once `grace` has
// passed without it ending by itself, but only if it runs the service's
// program. The system may still report the process of a service whose
// process has ended, and Wine hands a freed process ID out again at once: the
// ID alone could name another test's program. The handle, once open, keeps
// the process it names.
inline void EndServiceProcess(DWORD pid, const std::wstring& program, DWORD graceMs) {
  morvath::common::win::UniqueHandle process(
      ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return;
  wchar_t image[4096];
  DWORD size = static_cast<DWORD>(std::size(image));
  if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) return;
  const auto fileName = [](std::wstring_view path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
  };
  const std::wstring_view ran = fileName(std::wstring_view(image, size));
  const std::wstring_view expected = fileName(program);
  if (ran.size() != expected.size() || ::_wcsnicmp(ran.data(), expected.data(), ran.size()) != 0) return;
  if (::WaitForSingleObject(process.get(), graceMs) == WAIT_OBJECT_0) return;
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), 10000);
}

}  // namespace morvath::testing::scm
