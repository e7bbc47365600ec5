#include "Common/syserror/syserror_win.h"

#include <windows.h>

#include <string>

#include "Common/text/utf.h"

namespace morvath::common::syserror {

// The text goes into a buffer of our own rather than one the system
// allocates: no handle owner is needed here, as the owner reports its own
// failures through this file.
std::string SystemMessage(uint32_t code) {
  std::wstring buf(512, L'\0');
  DWORD n = 0;
  for (;;) {
    n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf.data(), static_cast<DWORD>(buf.size()),
                         nullptr);
    // A message is at most 64 KiB.
    if (n != 0 || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) break;
    buf.resize(buf.size() * 4);
  }
  if (n == 0) return "";
  const std::u16string_view units(reinterpret_cast<const char16_t*>(buf.data()), n);
  return morvath::common::text::Utf16ToUtf8Lossy(units);
}

std::string SystemText(uint32_t code) {
  std::string text = SystemMessage(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return FallbackText(code);
  return text;
}

Error FromCode(uint32_t code) { return SystemError(code, SystemText(code)); }

Error LastError() { return FromCode(::GetLastError()); }

Error LastSyscallError(std::string_view what) {
  // Read before anything else can overwrite it.
  const DWORD code = ::GetLastError();
  return SyscallError(what, FromCode(code));
}

}  // namespace morvath::common::syserror
