// The `list-volumes` command: the instance's disks matched to the metadata's
// block-device mapping, one entry per disk.
#pragma once

#include <memory>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::listvolumes {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// Opens the log files and prints the mapping; a failure is written on
// standard error and ends the process with exit code 1.
void runCmd(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::listvolumes
