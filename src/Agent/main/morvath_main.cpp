// Morvath.exe: the boot-time launch agent and the administrators' tool.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include <string>
#include <vector>

#include "Agent/cli/cli.h"
#include "Common/win/unique_any_win.h"

int main() {
  // The standard streams carry exactly the bytes written: a line feed stays a
  // line feed, and a file printed as read (get-agent-config) keeps its own
  // line ends instead of gaining a carriage return before each.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The arguments in UTF-16 from the system, so non-ASCII paths survive.
  int argc = 0;
  const morvath::common::win::UniqueLocal owner(::CommandLineToArgvW(::GetCommandLineW(), &argc));
  const auto* argv = static_cast<wchar_t* const*>(owner.get());
  std::vector<std::string> args;
  for (int i = 1; argv && i < argc; ++i) args.push_back(morvath::common::win::Narrow(argv[i]));
  return morvath::agent::cli::Main(args);
}
