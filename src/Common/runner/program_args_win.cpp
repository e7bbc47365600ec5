#include "Common/runner/program_args_win.h"

#include <windows.h>
#include <shellapi.h>

#include "Common/runner/command_line.h"
#include "Common/win/unique_any_win.h"

namespace morvath::common::runner {

std::vector<std::string> ArgumentsOf(std::wstring_view commandLine) {
  const std::wstring_view rest = commandLine.substr(ProgramNameLength(commandLine));
  std::vector<std::string> args;
  if (rest.find_first_not_of(L" \t") == std::wstring_view::npos) return args;
  // The splitter treats its first word as a program name of its own: a plain
  // stand-in takes that place.
  const std::wstring line = L"x" + std::wstring(rest);
  int argc = 0;
  const morvath::common::win::UniqueLocal owner(::CommandLineToArgvW(line.c_str(), &argc));
  const auto* argv = static_cast<wchar_t* const*>(owner.get());
  for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(morvath::common::win::Narrow(argv[i]));
  return args;
}

std::vector<std::string> ProgramArguments() { return ArgumentsOf(::GetCommandLineW()); }

}  // namespace morvath::common::runner
