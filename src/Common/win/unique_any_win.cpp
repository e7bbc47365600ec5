#include "Common/win/unique_any_win.h"

#include "Common/text/utf.h"

namespace morvath::win {

std::wstring Wide(std::string_view s) {
  std::u16string u = text::Utf8ToUtf16Lossy(s);
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view s) {
  return text::Utf16ToUtf8Lossy(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  UniqueLocal owner(buf);
  if (n == 0 || !buf) return "error " + std::to_string(code);
  std::wstring_view w(buf, n);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.remove_suffix(1);
  return Narrow(w);
}

}  // namespace morvath::win
