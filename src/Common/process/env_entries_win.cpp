#include <windows.h>

#include "Common/process/env.h"
#include "Common/win/unique_any_win.h"

namespace morvath::common::process {

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) out.push_back(morvath::common::win::Narrow(e));
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace morvath::common::process
