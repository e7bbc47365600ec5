// The hidden `internal` group: tools that the agent and Windows Setup run,
// not meant for administrators' scripts.
#pragma once

#include <memory>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::internal {

std::unique_ptr<::morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::internal
