// Running a script as the agent itself (the local system account): the
// program gets the agent's environment plus the execution mode, and the
// runner copies its two output streams into the run's files.
#pragma once

#include <string>
#include <vector>

#include "Agent/script/internal/result.h"
#include "Types/filesystem.h"

namespace morvath::agent::script::dependencies {
struct Runtime;
}

namespace morvath::agent::script::internal::strategycommon::localsystem {

// The command interpreter (the configured one) gets its line by the
// interpreter rule, every other program by the argument rule.
// Detached: starts the program and returns; the start error is the run's.
// Otherwise releases the agent's files when asked, runs the program to its
// end, and restores the files. ExitCode is the code the runner's error
// carries (-1 when none; 0 without an error).
internal::Result Run(morvath::agent::script::dependencies::Runtime& runtime, const std::string& program,
                     const std::vector<std::string>& arguments, bool detach, const types::FileHandle& outputFile,
                     const types::FileHandle& errorFile, bool releaseFiles);

}  // namespace morvath::agent::script::internal::strategycommon::localsystem
