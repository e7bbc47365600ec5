// Without a command on its command line, reads statement lines from
// standard input, like "powershell -command -". With one, runs that command
// text, like PowerShell: options in front of it are skipped (the value of
// -ExecutionPolicy, -WindowStyle, -Version, -InputFormat and -OutputFormat
// too); -Command or the first word that is no option starts it, and the
// words from there on are joined by blanks. It understands:
//   echo '<text>' | echo $PID | echo $<name>       line on standard output
//   echo $env:<name>                               a variable of the environment
//   [Console]::Error.WriteLine('<text>')           line on standard error
//   [Environment]::CommandLine                     its own command line, as received
//   [Environment]::GetCommandLineArgs()            its arguments, one per line
//   $<name> = '<text>'                             a variable for later lines
//   $env:<name> = '<text>'                         a variable of the environment
//   . '<path>'                                     runs the lines of a script file
//                                                  (blanks around the path ignored)
//   Start-Sleep -Seconds <n>
//   exit [<code> | $LASTEXITCODE]
//   Import-LocalizedData -BaseDirectory '<dir>' -FileName '<file>' -BindingVariable <var>
//                                                  reads a data file's "Key = 'value'" entries
//   $<x> = New-Object System.Version($($<var>.Get_Item('<Key>')))
//   $<x>.ToString()                                prints the version
// Statements are separated by ';' outside single quotes; '' inside quotes is
// one quote. In a script, exit ends the script and sets $LASTEXITCODE.
// Anything else writes an error line on standard error.
//
// Started with "-File -" it instead takes all of standard input as one
// script, runs none of it, and answers as the test set it in the
// environment: MORVATH_PS_STANDIN_RECORD names a file that receives the
// script byte for byte, MORVATH_PS_STANDIN_STDOUT and _STDERR are written
// to the two streams, MORVATH_PS_STANDIN_EXIT is the exit code.
#include <windows.h>
#include <shellapi.h>

#include <cctype>
#include <cstdlib>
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

std::string Narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}

std::vector<std::string> Arguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; argv != nullptr && i < argc; ++i) out.push_back(Narrow(argv[i]));
  if (argv != nullptr) ::LocalFree(argv);
  return out;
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
int lastExitCode = 0;

std::string GetEnv(const std::string& name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(Wide(name).c_str(), buf, 32768);
  return n == 0 || n >= 32768 ? std::string() : Narrow(buf);
}

bool RunScript(const std::string& path, int& code);

// The value of "-<option> <word or single-quoted literal>" in a statement.
bool OptionValue(const std::string& st, const std::string& option, std::string& value) {
  const std::string key = " -" + option + " ";
  const size_t at = st.find(key);
  if (at == std::string::npos) return false;
  std::string rest = Trim(st.substr(at + key.size()));
  if (!rest.empty() && rest[0] == '\'') {
    // The literal ends at a quote that is not doubled.
    size_t end = 1;
    while (end < rest.size() && !(rest[end] == '\'' && (end + 1 >= rest.size() || rest[end + 1] != '\''))) {
      end += rest[end] == '\'' ? 2 : 1;
    }
    return Unquote(rest.substr(0, end + 1), value);
  }
  value = rest.substr(0, rest.find(' '));
  return !value.empty();
}

std::string ReadText(const std::string& path, bool& ok) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ok = h != INVALID_HANDLE_VALUE;
  std::string text;
  if (!ok) return text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  ::CloseHandle(h);
  return text;
}

// Import-LocalizedData -BaseDirectory '<dir>' -FileName '<file>' -BindingVariable <var>
// reads the data file's "<Key> = '<value>'" entries into $<var>.
bool ImportLocalizedData(const std::string& st) {
  if (st.rfind("Import-LocalizedData ", 0) != 0) return false;
  std::string dir, file, var;
  if (!OptionValue(st, "BaseDirectory", dir) || !OptionValue(st, "FileName", file) ||
      !OptionValue(st, "BindingVariable", var)) {
    Write(STD_ERROR_HANDLE, "Import-LocalizedData : unsupported arguments: " + st);
    return true;
  }
  bool ok = false;
  const std::string text = ReadText(dir + "\\" + file, ok);
  if (!ok) {
    Write(STD_ERROR_HANDLE, "Import-LocalizedData : Cannot find the PowerShell data file '" + file + "' in directory '" +
                                dir + "', or in any parent culture directories.");
    return true;
  }
  for (size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
    size_t keyEnd = eq;
    while (keyEnd > 0 && text[keyEnd - 1] == ' ') --keyEnd;
    size_t keyStart = keyEnd;
    while (keyStart > 0 && (std::isalnum(static_cast<unsigned char>(text[keyStart - 1])) || text[keyStart - 1] == '_'))
      --keyStart;
    const size_t open = text.find_first_not_of(' ', eq + 1);
    if (keyStart == keyEnd || open == std::string::npos || (text[open] != '\'' && text[open] != '"')) continue;
    const size_t close = text.find(text[open], open + 1);
    if (close == std::string::npos) continue;
    variables[var + "." + text.substr(keyStart, keyEnd - keyStart)] = text.substr(open + 1, close - open - 1);
  }
  return true;
}

// $<x> = New-Object System.Version($($<var>.Get_Item('<Key>')))
bool NewVersion(const std::string& st) {
  constexpr std::string_view kNew = "New-Object System.Version($($";
  const size_t eq = st.find(" = ");
  if (st.empty() || st[0] != '$' || eq == std::string::npos || st.compare(eq + 3, kNew.size(), kNew) != 0) return false;
  const std::string target = st.substr(1, eq - 1);
  const std::string rest = st.substr(eq + 3 + kNew.size());
  const size_t dot = rest.find(".Get_Item('");
  const size_t close = rest.find("')))");
  if (dot == std::string::npos || close == std::string::npos || close != rest.size() - 4) return false;
  const std::string value = variables[rest.substr(0, dot) + "." + rest.substr(dot + 11, close - dot - 11)];
  // System.Version wants two to four numbers separated by points.
  int numbers = 0;
  bool valid = !value.empty() && value.front() != '.' && value.back() != '.';
  for (size_t i = 0; valid && i < value.size(); ++i) {
    if (value[i] == '.') valid = value[i + 1] != '.';
    else valid = std::isdigit(static_cast<unsigned char>(value[i])) != 0;
    if (i == 0 || value[i] == '.') ++numbers;
  }
  if (!valid || numbers < 2 || numbers > 4) {
    Write(STD_ERROR_HANDLE, "New-Object : Exception calling \".ctor\": Version string portion was too short or too long.");
    variables[target] = "";
    return true;
  }
  variables[target] = value;
  return true;
}

// $<x>.ToString()
bool VersionToString(const std::string& st) {
  constexpr std::string_view kTail = ".ToString()";
  if (st.size() <= kTail.size() + 1 || st[0] != '$' || !st.ends_with(kTail)) return false;
  const std::string value = variables[st.substr(1, st.size() - kTail.size() - 1)];
  if (value.empty()) {
    Write(STD_ERROR_HANDLE, "You cannot call a method on a null-valued expression.");
    return true;
  }
  Write(STD_OUTPUT_HANDLE, value);
  return true;
}

// false when the statement asks to exit; `code` is then the exit code.
bool Execute(const std::string& st, int& code) {
  std::string text;
  if (st.empty()) return true;
  if (st == "exit" || st.rfind("exit ", 0) == 0) {
    const std::string arg = st == "exit" ? "" : Trim(st.substr(5));
    code = arg == "$LASTEXITCODE" ? lastExitCode : std::atoi(arg.c_str());
    return false;
  }
  if (st == "[Environment]::CommandLine") {
    Write(STD_OUTPUT_HANDLE, Narrow(::GetCommandLineW()));
    return true;
  }
  if (st == "[Environment]::GetCommandLineArgs()") {
    for (const auto& a : Arguments()) Write(STD_OUTPUT_HANDLE, a);
    return true;
  }
  if (st.rfind(". ", 0) == 0) {
    if (!Unquote(Trim(st.substr(2)), text)) {
      Write(STD_ERROR_HANDLE, "unsupported script path: " + st.substr(2));
      return true;
    }
    return RunScript(Trim(text), code);
  }
  if (st.rfind("echo ", 0) == 0) {
    const std::string arg = Trim(st.substr(5));
    if (Unquote(arg, text)) Write(STD_OUTPUT_HANDLE, text);
    else if (arg == "$PID") Write(STD_OUTPUT_HANDLE, std::to_string(::GetCurrentProcessId()));
    else if (arg.rfind("$env:", 0) == 0) Write(STD_OUTPUT_HANDLE, GetEnv(arg.substr(5)));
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
      const std::string name = Trim(st.substr(1, eq - 1));
      if (name.rfind("env:", 0) == 0) ::SetEnvironmentVariableW(Wide(name.substr(4)).c_str(), Wide(text).c_str());
      else variables[name] = text;
      return true;
    }
  }
  if (ImportLocalizedData(st) || NewVersion(st) || VersionToString(st)) return true;
  Write(STD_ERROR_HANDLE, "The term '" + st + "' is not recognized by the stand-in.");
  return true;
}

// Runs the statement lines of one text; false when one asks to exit.
bool RunLines(const std::string& text, int& code) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const auto& st : SplitStatements(line))
      if (!Execute(st, code)) return false;
    start = nl + 1;
  }
  return true;
}

// A script's exit ends the script only; its code becomes $LASTEXITCODE.
bool RunScript(const std::string& path, int& /*code*/) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Write(STD_ERROR_HANDLE, "The term '" + path + "' is not recognized by the stand-in.");
    return true;
  }
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  ::CloseHandle(h);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  int scriptCode = 0;
  if (!RunLines(text, scriptCode)) lastExitCode = scriptCode;
  return true;
}

bool IsOption(const std::string& a, const char* name) { return ::_stricmp(a.c_str(), name) == 0; }

// The command text of the command line; nullopt when there is none.
bool CommandOfArguments(const std::vector<std::string>& args, std::string& command) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    size_t first = i;
    if (IsOption(a, "-Command") || IsOption(a, "-c")) {
      first = i + 1;
    } else if (!a.empty() && a[0] == '-') {
      for (const char* withValue : {"-ExecutionPolicy", "-WindowStyle", "-Version", "-InputFormat", "-OutputFormat"})
        if (IsOption(a, withValue)) ++i;
      continue;
    }
    command.clear();
    for (size_t j = first; j < args.size(); ++j) command += (j > first ? " " : "") + args[j];
    return true;
  }
  return false;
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
    morvath::common::win::UniqueHandle f(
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

int main() {
  const std::vector<std::string> args = Arguments();
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-File" && args[i + 1] == "-") return RunScriptFromStdin();
  std::string command;
  if (CommandOfArguments(args, command) && command != "-") {
    int code = 0;
    if (!RunLines(command, code)) return code;
    return 0;
  }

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
