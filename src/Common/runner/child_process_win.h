// Creating a child process with exactly the standard handles it is given:
// the handles are made inheritable copies only for the moment of creation and
// named in the creation's handle list, so no other handle of the agent leaks
// into the child.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "Common/win/unique_any_win.h"
#include "Types/error.h"
#include "Types/runner.h"

namespace morvath::common::runner::win {

using morvath::common::win::UniqueHandle;

struct ChildSpec {
  std::string Path;                              // application name
  std::vector<std::string> Args;                 // program first
  std::optional<std::vector<std::string>> Env;   // nullopt: inherit the agent's
  std::string Dir;                               // empty: the agent's current folder
  HANDLE Stdin = nullptr;                        // any handle of ours; duplicated for the child
  HANDLE Stdout = nullptr;
  HANDLE Stderr = nullptr;
  types::CommandLineRule Rule = types::CommandLineRule::kArguments;  // how the line is written from Args
};

struct Child {
  UniqueHandle Process;
  types::Pid Pid = 0;
};

// Starts the child. Failure: "fork/exec <path>: <system text>", with the
// Windows code (and not-exist for a missing program), or the error of
// ComposeCommandLine.
Result<Child> CreateChild(const ChildSpec& spec);

// The agent's own environment as NAME=value entries.
std::vector<std::string> CurrentEnvironment();

// The null device, for reading or writing.
Result<UniqueHandle> OpenNullDevice(bool forWrite);

// An anonymous pipe; neither end is inheritable.
struct Pipe {
  UniqueHandle Read;
  UniqueHandle Write;
};
Result<Pipe> MakePipe();

// Waits for the process and reads its final state.
Result<types::ProcessState> WaitProcess(HANDLE process, types::Pid pid, DWORD timeoutMs = INFINITE);

// Writes all of `data`; a failure carries the Windows code.
Status WriteAll(HANDLE h, std::string_view data);

}  // namespace morvath::common::runner::win
