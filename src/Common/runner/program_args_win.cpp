/*
 * Turns a wide command line into the program's UTF-8 arguments, skipping the name by one rule and
 * splitting the rest by another.
 */
#include "Common/runner/program_args_win.h"

#include <windows.h>

#include "Common/runner/command_line.h"
#include "Common/win/unique_any_win.h"

namespace morvath::common::runner {

std::vector<std::string> ArgumentsOf(std::wstring_view commandLine) {
  std::vector<std::string> args;
  // A line holding only the name gives no arguments.
  for (const std::wstring& a : SplitArguments(commandLine.substr(ProgramNameLength(commandLine))))
    args.push_back(morvath::common::win::Narrow(a));
  return args;
}

std::vector<std::string> ProgramArguments() { return ArgumentsOf(::GetCommandLineW()); }

}  // namespace morvath::common::runner
