// The `sysprep` command: prepares the machine for imaging and runs Windows'
// Sysprep with the agent's answer file, once the boot run is over.
#pragma once

#include <memory>

#include "Agent/cli/framework/command.h"
#include "Agent/service/service.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::sysprep {

struct Options {
  bool clean = false;
  bool shutdown = false;
  // `--block` was given (with any value): it only earns a line.
  bool blockGiven = false;
};

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// The command's run, with the check that the boot run is over (production:
// morvath::agent::service::CheckStatus). Ends the process with exit code 1 on
// a failure; returns when Sysprep has finished.
void Sysprep(morvath::dependencies::util::Util& util, const Options& options,
             const morvath::agent::service::StatusCheck& statusCheck);

}  // namespace morvath::agent::cli::sysprep
