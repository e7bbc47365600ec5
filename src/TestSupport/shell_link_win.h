// What the shell reads back from a shortcut file, for tests that write
// shortcuts through the shell automation object.
#pragma once

#include <string>
#include <vector>

namespace morvath::testing {

struct ShellLinkContents {
  bool loaded = false;  // the shell could load the file
  std::string target;
  std::string arguments;
  // The show command stored in the file's header (Wine's loader does not
  // hand it back).
  int showCmd = 0;
};

// Loads the shortcut through the shell link object (COM initialised and
// uninitialised on the calling thread).
ShellLinkContents ReadShellLink(const std::string& path);

// The arguments a program gets from this command line (CommandLineToArgvW).
std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace morvath::testing
