/*
 * Lists the process environment on Windows. It walks the wide block of NUL-terminated entries,
 * which ends at an empty entry, and converts each entry to UTF-8.
 */
#include <windows.h>

#include <string_view>

#include "Common/process/env.h"
#include "Common/text/utf.h"

namespace morvath::common::process {

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    const std::u16string_view entry(reinterpret_cast<const char16_t*>(e), wcslen(e));
    out.push_back(morvath::common::text::Utf16ToUtf8Lossy(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace morvath::common::process
