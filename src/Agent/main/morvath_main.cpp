// Morvath.exe: the boot-time launch agent and the administrators' tool.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "Agent/cli/cli.h"
#include "Common/runner/program_args_win.h"

int main() {
  // The standard streams carry exactly the bytes written: a line feed stays a
  // line feed, and a file printed as read (get-agent-config) keeps its own
  // line ends instead of gaining a carriage return before each.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The arguments in UTF-16 from the system, so non-ASCII paths survive.
  return morvath::agent::cli::Main(morvath::common::runner::ProgramArguments());
}
