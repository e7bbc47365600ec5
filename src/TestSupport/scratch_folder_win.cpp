/*
 * Makes and removes scratch folders under the temporary directory and reads whole files, always
 * through wide Windows paths.
 */
#include "TestSupport/scratch_folder_win.h"

#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <sstream>

#include "Common/win/unique_any_win.h"

namespace morvath::testing {

std::string MakeScratchFolder(const std::string& prefix) {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  // The process id and tick count make a clash unlikely. n counts up only while the name already
  // exists.
  for (unsigned n = 0;; ++n) {
    const std::string path = morvath::common::win::Narrow(tmp) + prefix + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64()) + "-" + std::to_string(n);
    if (::CreateDirectoryW(morvath::common::win::Wide(path).c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return path;
  }
}

void RemoveScratchFolder(const std::string& path) {
  // SHFileOperationW takes a list ended by two nulls: the appended L'\0' plus the string's own
  // terminator.
  std::wstring from = morvath::common::win::Wide(path) + L'\0';
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  // FOF_NO_UI shows no confirmation, progress or error dialog; the result of the call is not
  // looked at.
  op.fFlags = FOF_NO_UI;
  ::SHFileOperationW(&op);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(morvath::common::win::Wide(path).c_str(), std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace morvath::testing
