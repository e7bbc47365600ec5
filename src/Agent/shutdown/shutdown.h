// Restarting or shutting down the machine through the system's shutdown
// program, started without waiting: the stage engine restarts after a task
// asked for it, the reset command shuts the machine down.
#pragma once

#include <functional>
#include <string_view>

#include "Common/scope/scoped_override.h"
#include "Types/error.h"
#include "Types/runner.h"

namespace morvath::agent::shutdown {

inline constexpr std::string_view RestartFlag = "-r";
inline constexpr std::string_view ShutdownFlag = "-s";

// Starts a program and returns without waiting for it.
using StartProcessFn = std::function<Status(types::Command& command)>;

// The process start shutdownImmediatelyHelper uses: the production runner's
// start unless a test replaced it (ScopedStartProcess).
const StartProcessFn& StartProcess();

// Starts "shutdown.exe <flag> -t 0" from the system folder and returns at
// once. A start failure: "Error while running shutdown command: \"<command
// line>\": <cause>. ".
Status shutdownImmediatelyHelper(std::string_view flag);

// The slot of the process start, replaced by a test for its scope.
StartProcessFn& StartProcessSlot();
using ScopedStartProcess = morvath::common::scope::ScopedOverride<&StartProcessSlot>;

// The production start (the real runner on Windows; elsewhere a failure).
Status StartDetachedProcess(types::Command& command);

}  // namespace morvath::agent::shutdown
