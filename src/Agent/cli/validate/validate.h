// The `validate` command: the built-in task document and "agent-config.yml"
// loaded and every task created exactly as a boot run does, without running
// anything.
#pragma once

#include <memory>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::validate {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// Opens the log files, loads the tasks and writes "Valid Morvath configuration
// file agent-config.yml"; an invalid configuration ends the process through
// Assert with exit code 1.
void runCmd(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::validate
