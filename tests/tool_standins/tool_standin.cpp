// A recording stand-in for a Windows tool that Wine lacks (route.exe,
// w32tm.exe). Built once per tool; STANDIN_TOOL names which. Each run appends
// its arguments, as the process received them, to
//   %MORVATH_STANDIN_DIR%\<tool>.calls     one run per line, arguments split by TAB
// and answers by the first line of %MORVATH_STANDIN_DIR%\<tool>.rules that
// matches the start of its arguments joined by blanks:
//   <exit code> TAB <out|err|none> TAB <argument prefix>
// A matching rule prints the tool's failure text on the stream it names and
// exits with its code; without one the run succeeds as the tool would.
#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef STANDIN_TOOL
#error "STANDIN_TOOL must name the tool"
#endif

namespace {

std::string Narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

void Print(DWORD which, const std::string& text) {
  const std::string line = text + "\r\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

// What the tool prints when it fails.
std::string FailureText(const std::vector<std::string>& args) {
  const std::string tool = STANDIN_TOOL;
  if (tool == "route") {
    for (const auto& a : args) {
      if (a == "DELETE") return "The route deletion failed: Element not found.";
      if (a == "ADD") return "The route addition failed: The object already exists.";
    }
    return "The route operation failed: The parameter is incorrect.";
  }
  return "The following error occurred: The service has not been started. (0x80070426)";
}

std::string SuccessText() {
  return std::string(STANDIN_TOOL) == "route" ? " OK!" : "The command completed successfully.";
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv && i < argc; ++i) args.push_back(Narrow(argv[i]));
  if (argv) ::LocalFree(argv);

  wchar_t dirBuf[MAX_PATH * 2];
  const DWORD len = ::GetEnvironmentVariableW(L"MORVATH_STANDIN_DIR", dirBuf, MAX_PATH * 2);
  if (len == 0 || len >= MAX_PATH * 2) {
    Print(STD_ERROR_HANDLE, "MORVATH_STANDIN_DIR is not set");
    return 3;
  }
  const std::string dir = Narrow(dirBuf);
  const std::string base = dir + "\\" + STANDIN_TOOL;

  std::string joined, tabbed;
  for (size_t i = 0; i < args.size(); ++i) {
    joined += (i ? " " : "") + args[i];
    tabbed += (i ? "\t" : "") + args[i];
  }
  {
    std::ofstream calls(Wide(base + ".calls").c_str(), std::ios::app | std::ios::binary);
    calls << tabbed << "\n";
  }

  std::ifstream rules(Wide(base + ".rules").c_str(), std::ios::binary);
  for (std::string line; std::getline(rules, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string code, stream, prefix;
    if (!std::getline(fields, code, '\t') || !std::getline(fields, stream, '\t')) continue;
    std::getline(fields, prefix);
    if (joined.rfind(prefix, 0) != 0) continue;
    if (stream == "out") Print(STD_OUTPUT_HANDLE, FailureText(args));
    if (stream == "err") Print(STD_ERROR_HANDLE, FailureText(args));
    return std::stoi(code);
  }
  Print(STD_OUTPUT_HANDLE, SuccessText());
  return 0;
}
