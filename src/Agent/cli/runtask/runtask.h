// The `run-task` group: single tasks of the agent configuration run on their
// own. Invoked alone it shows its help.
#pragma once

#include <memory>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::runtask {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::runtask
