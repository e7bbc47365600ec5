// The `run` command: the boot run that the service starts at every boot.
#pragma once

#include <memory>

#include "Agent/agent/agent.h"
#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::internal::cmdtree {

// Opens the log files (exit code 2 when they cannot be), then runs the agent,
// which ends the process with `exit` unless the run completes.
std::unique_ptr<morvath::agent::cli::framework::Command> ConstructRunCommand(
    morvath::dependencies::util::Util& util, morvath::agent::agent::ExitFn exit);
// The same with the process's own exit.
std::unique_ptr<morvath::agent::cli::framework::Command> ConstructRunCommand(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::internal::cmdtree
