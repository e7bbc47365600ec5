// A program's own arguments, read from the command line the system gave it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvath::common::runner {

// The arguments after the program name, as UTF-8. The name is skipped by the
// C runtime's rule (see ProgramNameLength), the rest by the system's
// splitter's rule (SplitArguments), so a program started as C:\\"Program Files"\x.exe run,
// the way the service starts the agent, gets the one argument "run".
std::vector<std::string> ArgumentsOf(std::wstring_view commandLine);
// ArgumentsOf the running program's command line.
std::vector<std::string> ProgramArguments();

}  // namespace morvath::common::runner
