#include <windows.h>

#include "Agent/task/adminaccount/adminaccount.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"

namespace morvath::agent::task::adminaccount {

// The NetBIOS name, not the DNS host name: local accounts are keyed by it.
Result<std::string> LocalComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) return Fail(common::syserror::LastSyscallError("GetComputerNameW"));
  return win::Narrow(std::wstring_view(name, size));
}

}  // namespace morvath::agent::task::adminaccount
