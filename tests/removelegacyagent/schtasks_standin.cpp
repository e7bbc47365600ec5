// A stand-in for schtasks.exe (Wine's does not export or re-create task
// definitions). It keeps its tasks in files of %MORVATH_STANDIN_DIR%:
//   schtasks.tasks        the registered task paths, one per line
//   schtasks.calls        every run's arguments, split by TAB, one run per line
//   schtasks.faildelete   n: the n-th "/delete" run fails (access denied)
// and understands the four forms the agent uses:
//   /query /xml /tn <task>           prints the task's definition
//   /query /tn <task>                succeeds when the task exists
//   /delete /tn <task> -f            removes it
//   /create /xml <file> /tn <task>   registers it again from the file; a
//                                    definition whose principal logs on with
//                                    a password is refused, as schtasks does
//                                    when no password is given
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/win/unique_any_win.h"

namespace {

using morvath::common::win::Narrow;

void Print(DWORD which, const std::string& text) {
  const std::string line = text + "\r\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

std::string StateFile(const char* name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"MORVATH_STANDIN_DIR", buf, 32768);
  return (n == 0 || n >= 32768 ? std::string(".") : Narrow(buf)) + "\\" + name;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& l : lines) out << l << "\n";
}

int Fail(const std::string& text) {
  Print(STD_ERROR_HANDLE, "ERROR: " + text);
  return 1;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(Narrow(argv[i]));

  {
    std::ofstream calls(StateFile("schtasks.calls"), std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) calls << (i ? "\t" : "") << args[i];
    calls << "\n";
  }
  const std::string tasksFile = StateFile("schtasks.tasks");
  std::vector<std::string> tasks = ReadLines(tasksFile);
  auto has = [&](const std::string& t) { return std::find(tasks.begin(), tasks.end(), t) != tasks.end(); };
  auto is = [&](std::initializer_list<const char*> form) {
    if (args.size() != form.size()) return false;
    size_t i = 0;
    for (const char* f : form) {
      if (std::string(f) != "*" && args[i] != f) return false;
      ++i;
    }
    return true;
  };

  if (is({"/query", "/xml", "/tn", "*"})) {
    if (!has(args[3])) return Fail("The system cannot find the file specified.");
    std::ifstream def(StateFile("schtasks.definition"));
    std::stringstream principal;
    principal << def.rdbuf();
    Print(STD_OUTPUT_HANDLE, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task><RegistrationInfo><URI>" + args[3] +
                                 "</URI></RegistrationInfo>" + principal.str() + "</Task>");
    return 0;
  }
  if (is({"/query", "/tn", "*"})) {
    if (!has(args[2])) return Fail("The system cannot find the file specified.");
    Print(STD_OUTPUT_HANDLE, args[2] + "    N/A    Ready");
    return 0;
  }
  if (is({"/delete", "/tn", "*", "-f"})) {
    int deletes = 0;
    for (const auto& line : ReadLines(StateFile("schtasks.calls")))
      if (line.rfind("/delete\t", 0) == 0) ++deletes;
    std::ifstream failAt(StateFile("schtasks.faildelete"));
    int n = 0;
    if (failAt >> n; n == deletes) return Fail("Access is denied.");
    if (!has(args[2])) return Fail("The system cannot find the file specified.");
    tasks.erase(std::find(tasks.begin(), tasks.end(), args[2]));
    WriteLines(tasksFile, tasks);
    Print(STD_OUTPUT_HANDLE, "SUCCESS: The scheduled task \"" + args[2] + "\" was successfully deleted.");
    return 0;
  }
  if (is({"/create", "/xml", "*", "/tn", "*"})) {
    std::ifstream def(args[2], std::ios::binary);
    if (!def) return Fail("The system cannot find the file specified.");
    std::stringstream text;
    text << def.rdbuf();
    if (text.str().find("<LogonType>Password</LogonType>") != std::string::npos)
      return Fail("The user name or password is incorrect.");
    if (has(args[4])) return Fail("Cannot create a file when that file already exists.");
    tasks.push_back(args[4]);
    WriteLines(tasksFile, tasks);
    Print(STD_OUTPUT_HANDLE, "SUCCESS: The scheduled task \"" + args[4] + "\" has successfully been created.");
    return 0;
  }
  return Fail("Invalid syntax.");
}
