// What every recording stand-in of a Windows tool does with one run: take
// its arguments as the process received them, append them to
// %MORVATH_STANDIN_DIR%\<tool>.calls (one run per line, split by TAB), and
// find the first line of <tool>.rules in that folder that answers them.
// Header only: each stand-in is one source file built once per tool.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace standin {

inline std::string Narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

inline std::wstring Wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

inline void Append(const std::string& path, const std::string& text) {
  std::ofstream out(Wide(path).c_str(), std::ios::app | std::ios::binary);
  out << text;
}

struct Run {
  std::vector<std::string> args;
  std::string dir;   // empty when MORVATH_STANDIN_DIR is not set: nothing was recorded
  std::string base;  // dir\<tool>
  std::string joined;  // the arguments joined by blanks, as the rules match them
};

// Reads this run's arguments and records them.
inline Run Start(const char* tool) {
  Run run;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i) run.args.push_back(Narrow(argv[i]));
  if (argv) ::LocalFree(argv);

  wchar_t dir[MAX_PATH * 2];
  const DWORD len = ::GetEnvironmentVariableW(L"MORVATH_STANDIN_DIR", dir, MAX_PATH * 2);
  if (len == 0 || len >= MAX_PATH * 2) return run;
  run.dir = Narrow(dir);
  run.base = run.dir + "\\" + tool;
  std::string tabbed;
  for (size_t i = 0; i < run.args.size(); ++i) {
    run.joined += (i ? " " : "") + run.args[i];
    tabbed += (i ? "\t" : "") + run.args[i];
  }
  Append(run.base + ".calls", tabbed + "\n");
  return run;
}

// The first rule whose field `prefixField` (1 or 2) starts the joined
// arguments. A rule is a line of three fields split by TAB, the first two
// required, the last taking the rest of the line.
inline std::optional<std::array<std::string, 3>> FirstRule(const Run& run, int prefixField) {
  std::ifstream rules(Wide(run.base + ".rules").c_str(), std::ios::binary);
  for (std::string line; std::getline(rules, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::array<std::string, 3> rule;
    if (!std::getline(fields, rule[0], '\t') || !std::getline(fields, rule[1], '\t')) continue;
    std::getline(fields, rule[2]);
    if (run.joined.rfind(rule[prefixField], 0) == 0) return rule;
  }
  return std::nullopt;
}

}  // namespace standin
