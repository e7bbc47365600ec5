/*
 * Converts between the program's UTF-8 and Windows wide strings through the lossy UTF-16
 * conversions.
 */
#include "Common/win/unique_any_win.h"

#include "Common/text/utf.h"

namespace morvath::common::win {

std::wstring Wide(std::string_view s) {
  std::u16string u = morvath::common::text::Utf8ToUtf16Lossy(s);
  // The copy is unit by unit; wchar_t is 16 bits on Windows.
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view s) {
  // The cast relies on the same 16-bit wchar_t.
  return morvath::common::text::Utf16ToUtf8Lossy(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

}  // namespace morvath::common::win
