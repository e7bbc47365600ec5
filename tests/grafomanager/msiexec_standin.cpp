// A recording stand-in for msiexec.exe in the accelerator manager task's Wine
// test. Each run appends one line to %MORVATH_STANDIN_DIR%\msiexec.calls: its
// arguments split by TAB, then "locked" when the package named after "/i"
// could not be opened for writing (the task holds it) or "writable". When
// MORVATH_MSIEXEC_VERSION is set it "installs": writes that text as the
// manager's installed version, as the real package does. Exits with
// MORVATH_MSIEXEC_EXIT (default 0).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 1024);
  return (n == 0 || n >= 1024) ? std::wstring() : std::wstring(buf, n);
}

std::string Narrow(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  for (int i = 1; argv && i < argc; ++i) args.emplace_back(argv[i]);
  if (argv) ::LocalFree(argv);

  const std::wstring dir = Env(L"MORVATH_STANDIN_DIR");
  if (dir.empty()) return 3;

  std::string line;
  std::wstring package;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += '\t';
    line += Narrow(args[i]);
    if (args[i] == L"/i" && i + 1 < args.size()) package = args[i + 1];
  }
  HANDLE h = ::CreateFileW(package.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    line += "\tlocked";
  } else {
    line += "\twritable";
    ::CloseHandle(h);
  }
  std::ofstream(Narrow(dir) + "\\msiexec.calls", std::ios::app) << line << "\n";

  const std::wstring version = Env(L"MORVATH_MSIEXEC_VERSION");
  if (!version.empty()) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Talvern\\QarnDuctelGPUs\\QarnDuctelGPUs_Manager", 0, nullptr,
                          0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return 4;
    ::RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                     static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  const std::wstring code = Env(L"MORVATH_MSIEXEC_EXIT");
  return code.empty() ? 0 : std::wcstol(code.c_str(), nullptr, 10);
}
