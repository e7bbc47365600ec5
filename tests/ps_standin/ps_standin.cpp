// Reads statement lines from standard input, like "powershell -command -",
// and understands:
//   echo '<text>' | echo $PID | echo $<name>       line on standard output
//   [Console]::Error.WriteLine('<text>')           line on standard error
//   $<name> = '<text>'                             a variable for later lines
//   Start-Sleep -Seconds <n>
//   exit [<code>]
// Statements are separated by ';' outside single quotes; '' inside quotes is
// one quote. Anything else writes an error line on standard error.
//
// Started with "-File -" it instead takes all of standard input as one
// script, runs none of it, and answers as the test set it in the
// environment: MORVATH_PS_STANDIN_RECORD names a file that receives the
// script byte for byte, MORVATH_PS_STANDIN_STDOUT and _STDERR are written
// to the two streams, MORVATH_PS_STANDIN_EXIT is the exit code.
#include <windows.h>

#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Common/win/unique_any_win.h"

namespace {

void Write(DWORD which, const std::string& text) {
  std::string line = text + "\r\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> SplitStatements(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '\'') quoted = !quoted;
    if (c == ';' && !quoted) {
      out.push_back(Trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(Trim(cur));
  return out;
}

// The text of a single-quoted literal that makes up all of `s`.
bool Unquote(std::string_view s, std::string& out) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  out.clear();
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\'') {
      if (i + 2 < s.size() && s[i + 1] == '\'') ++i;
      else return false;
    }
    out += s[i];
  }
  return true;
}

std::map<std::string, std::string> variables;

// false when the statement asks to exit; `code` is then the exit code.
bool Execute(const std::string& st, int& code) {
  std::string text;
  if (st.empty()) return true;
  if (st == "exit" || st.rfind("exit ", 0) == 0) {
    code = st == "exit" ? 0 : std::atoi(st.c_str() + 5);
    return false;
  }
  if (st.rfind("echo ", 0) == 0) {
    const std::string arg = Trim(st.substr(5));
    if (Unquote(arg, text)) Write(STD_OUTPUT_HANDLE, text);
    else if (arg == "$PID") Write(STD_OUTPUT_HANDLE, std::to_string(::GetCurrentProcessId()));
    else if (arg.size() > 1 && arg[0] == '$') Write(STD_OUTPUT_HANDLE, variables[arg.substr(1)]);
    else Write(STD_ERROR_HANDLE, "unsupported echo: " + arg);
    return true;
  }
  constexpr std::string_view kErr = "[Console]::Error.WriteLine(";
  if (st.rfind(kErr, 0) == 0 && st.back() == ')' &&
      Unquote(std::string_view(st).substr(kErr.size(), st.size() - kErr.size() - 1), text)) {
    Write(STD_ERROR_HANDLE, text);
    return true;
  }
  if (st.rfind("Start-Sleep -Seconds ", 0) == 0) {
    ::Sleep(static_cast<DWORD>(std::atoi(st.c_str() + 21)) * 1000);
    return true;
  }
  if (st[0] == '$') {
    const size_t eq = st.find('=');
    if (eq != std::string::npos && Unquote(Trim(st.substr(eq + 1)), text)) {
      variables[Trim(st.substr(1, eq - 1))] = text;
      return true;
    }
  }
  Write(STD_ERROR_HANDLE, "The term '" + st + "' is not recognized by the stand-in.");
  return true;
}

}  // namespace

namespace {

std::string Env(const char* name) {
  char buf[32768];
  const DWORD n = ::GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

void WriteRaw(DWORD which, const std::string& text) {
  DWORD n = 0;
  if (!text.empty()) ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

int RunScriptFromStdin() {
  std::string script;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) script.append(buf, n);
  if (const std::string record = Env("MORVATH_PS_STANDIN_RECORD"); !record.empty()) {
    morvath::win::UniqueHandle f(
        ::CreateFileA(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return 97;
    DWORD written = 0;
    if (!::WriteFile(f.get(), script.data(), static_cast<DWORD>(script.size()), &written, nullptr) ||
        written != script.size())
      return 98;
  }
  WriteRaw(STD_OUTPUT_HANDLE, Env("MORVATH_PS_STANDIN_STDOUT"));
  WriteRaw(STD_ERROR_HANDLE, Env("MORVATH_PS_STANDIN_STDERR"));
  return std::atoi(Env("MORVATH_PS_STANDIN_EXIT").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "-File" && std::string_view(argv[i + 1]) == "-") return RunScriptFromStdin();
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string pending;
  char buf[256];
  for (;;) {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      int code = 0;
      for (const auto& st : SplitStatements(line))
        if (!Execute(st, code)) return code;
    }
    DWORD n = 0;
    if (!::ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) return 0;
    pending.append(buf, n);
  }
}
