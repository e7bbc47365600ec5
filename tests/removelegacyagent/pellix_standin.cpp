// A stand-in for the two Pellix programs the agent starts, told apart by
// their arguments:
//   pellix-cli.exe --pellix-version   prints the text of "version.txt" beside
//                                     the program (exit code 1 without one)
//   <uninstaller> <arguments>         appends its arguments, split by TAB, to
//                                     %MORVATH_STANDIN_DIR%\uninstall.calls and
//                                     exits with the number in
//                                     %MORVATH_STANDIN_DIR%\uninstall.exit (0
//                                     without one)
#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/win/unique_any_win.h"

namespace {

using morvath::common::win::Narrow;

std::string StandinDir() {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"MORVATH_STANDIN_DIR", buf, 32768);
  return n == 0 || n >= 32768 ? std::string(".") : Narrow(buf);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(Narrow(argv[i]));

  if (args.size() == 1 && args[0] == "--pellix-version") {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string dir = Narrow(std::wstring(self, n).c_str());
    dir = dir.substr(0, dir.find_last_of('\\'));
    std::ifstream version(dir + "\\version.txt");
    if (!version) return 1;
    std::stringstream text;
    text << version.rdbuf();
    const std::string out = text.str();
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    return 0;
  }
  {
    std::ofstream calls(StandinDir() + "\\uninstall.calls", std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) calls << (i ? "\t" : "") << args[i];
    calls << "\n";
  }
  std::ifstream exitFile(StandinDir() + "\\uninstall.exit");
  int code = 0;
  exitFile >> code;
  return code;
}
