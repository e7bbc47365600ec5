/*
 * Environment access on Windows through the C runtime's wide functions. Names and values are
 * converted from UTF-8 to UTF-16 with lossy replacement, and results are converted back to UTF-8.
 */
#include "Common/process/env.h"

#include <cstdlib>
#include <string>

#include "Common/text/utf.h"

namespace morvath::common::process {

namespace {
std::wstring Wide(std::string_view s) {
  std::u16string u = morvath::common::text::Utf8ToUtf16Lossy(s);
  // Copies the UTF-16 code units into a wstring, whose wchar_t is 16 bits on Windows.
  return std::wstring(u.begin(), u.end());
}
}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  const wchar_t* v = ::_wgetenv(Wide(name).c_str());
  if (!v) return std::nullopt;
  std::wstring_view w(v);
  return morvath::common::text::Utf16ToUtf8Lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

void SetEnv(std::string_view name, const std::optional<std::string>& value) {
  // "NAME=" removes the variable in the C runtime's environment and the process's.
  std::wstring assignment = Wide(name) + L"=" + (value ? Wide(*value) : std::wstring());
  ::_wputenv(assignment.c_str());
}

}  // namespace morvath::common::process
