// `run-task add-routes`: the route task ("addRoutes") run on its own, with
// the persistence taken from --persistent. Logs to the standard streams only.
#pragma once

#include <memory>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::runtask::addroutes {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// Runs the task; a failure is logged at error level and ends the process
// with exit code 1.
void runCmd(morvath::dependencies::util::Util& util, bool persistent);

}  // namespace morvath::agent::cli::runtask::addroutes
