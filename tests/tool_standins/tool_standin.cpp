// A recording stand-in for a Windows tool that Wine lacks (route.exe,
// w32tm.exe). Built once per tool; STANDIN_TOOL names which. Each run appends
// its arguments, as the process received them, to
//   %MORVATH_STANDIN_DIR%\<tool>.calls     one run per line, arguments split by TAB
// and answers by the first line of %MORVATH_STANDIN_DIR%\<tool>.rules that
// matches the start of its arguments joined by blanks:
//   <exit code> TAB <out|err|none> TAB <argument prefix>
// A matching rule prints the tool's failure text on the stream it names and
// exits with its code; without one the run succeeds as the tool would.
#include <string>
#include <vector>

#include "standin_run.h"

#ifndef STANDIN_TOOL
#error "STANDIN_TOOL must name the tool"
#endif

namespace {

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
  const standin::Run run = standin::Start(STANDIN_TOOL);
  if (run.dir.empty()) {
    Print(STD_ERROR_HANDLE, "MORVATH_STANDIN_DIR is not set");
    return 3;
  }
  // <exit code> TAB <out|err|none> TAB <argument prefix>
  if (auto rule = standin::FirstRule(run, 2)) {
    if ((*rule)[1] == "out") Print(STD_OUTPUT_HANDLE, FailureText(run.args));
    if ((*rule)[1] == "err") Print(STD_ERROR_HANDLE, FailureText(run.args));
    return std::stoi((*rule)[0]);
  }
  Print(STD_OUTPUT_HANDLE, SuccessText());
  return 0;
}
