// The hidden `internal` group: tools that the agent itself and Windows Setup
// run. Invoked alone it shows its help.
#pragma once

#include <memory>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::internal {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::internal
