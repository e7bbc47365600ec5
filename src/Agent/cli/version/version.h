/*
 * Declares ConstructCommand, which builds a framework Command from a Util and returns it uniquely
 * owned.
 */
#pragma once

#include <memory>
#include <string>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::version {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::version
