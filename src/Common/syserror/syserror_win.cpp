#include "Common/syserror/syserror_win.h"

#include <windows.h>

#include "Common/win/unique_any_win.h"

namespace morvath::common::syserror {

std::string SystemText(uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  morvath::common::win::UniqueLocal owner(buf);
  if (n == 0 || buf == nullptr) return FallbackText(code);
  std::wstring_view w(buf, n);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.remove_suffix(1);
  if (w.empty()) return FallbackText(code);
  return morvath::common::win::Narrow(w);
}

Error FromCode(uint32_t code) { return SystemError(code, SystemText(code)); }

Error LastError() { return FromCode(::GetLastError()); }

Error LastSyscallError(std::string_view what) {
  // Read before anything else can overwrite it.
  const DWORD code = ::GetLastError();
  return SyscallError(what, FromCode(code));
}

}  // namespace morvath::common::syserror
