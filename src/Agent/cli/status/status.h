// The `status` command: the agent's state as the process's exit code (0 ran
// and succeeded, 1 ran and failed, 2 still running, 3 unknown service state,
// 4 other error, 5 not running), optionally after waiting for the service to
// stop. Logs to the standard streams only.
#pragma once

#include <memory>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::status {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::status
