// A recording stand-in for a Windows program that Wine lacks or only stubs
// (format.com, diskpart.exe, dism.exe, netsh.exe) or that is not part of
// this project (the NVMe identification tool). Built once per tool;
// STANDIN_TOOL names which. Each run appends, in %MORVATH_STANDIN_DIR%:
//   <tool>.calls   its arguments, one run per line, split by TAB
//   <tool>.stdin   what it read on standard input, then a line "--" per run
//   <tool>.script  for "/s <file>": that file's text as it was during the run
// and answers by the first line of <tool>.rules whose prefix starts its
// arguments joined by blanks:
//   <exit code> TAB <argument prefix> TAB <file in the same folder to print>
// Without a matching rule it prints nothing and exits 0.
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

std::string ReadAll(const std::string& path) {
  std::ifstream in(Wide(path).c_str(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(Wide(path).c_str(), std::ios::app | std::ios::binary);
  out << text;
}

// Standard input to its end; a console is not read (it would wait for a person).
std::string ReadStdin() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return "<none>";
  DWORD mode = 0;
  if (::GetConsoleMode(in, &mode)) return "<console>";
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(in, buf, sizeof(buf), &n, nullptr) && n > 0) text.append(buf, n);
  return text;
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
  if (len == 0 || len >= MAX_PATH * 2) return 3;
  const std::string dir = Narrow(dirBuf);
  const std::string base = dir + "\\" + STANDIN_TOOL;

  std::string joined, tabbed;
  for (size_t i = 0; i < args.size(); ++i) {
    joined += (i ? " " : "") + args[i];
    tabbed += (i ? "\t" : "") + args[i];
  }
  Append(base + ".calls", tabbed + "\n");
  Append(base + ".stdin", ReadStdin() + "\n--\n");
  if (args.size() == 2 && args[0] == "/s") Append(base + ".script", ReadAll(args[1]));

  std::ifstream rules(Wide(base + ".rules").c_str(), std::ios::binary);
  for (std::string line; std::getline(rules, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string code, prefix, file;
    if (!std::getline(fields, code, '\t') || !std::getline(fields, prefix, '\t')) continue;
    std::getline(fields, file);
    if (joined.rfind(prefix, 0) != 0) continue;
    if (!file.empty()) {
      const std::string text = ReadAll(dir + "\\" + file);
      DWORD n = 0;
      ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    }
    return std::stoi(code);
  }
  return 0;
}
