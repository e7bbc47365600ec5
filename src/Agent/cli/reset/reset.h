// The `reset` command: the agent's state files deleted so that the next boot
// run starts afresh and runs the "once" tasks again; optionally the logs
// deleted too and the machine shut down.
#pragma once

#include <memory>

#include "Agent/cli/framework/command.h"
#include "Agent/service/service.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::reset {

struct Options {
  bool clean = false;
  bool shutdown = false;
  // `--block` was given (with any value): it only earns a line.
  bool blockGiven = false;
};

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// The command's run, with the check that the boot run is over (production:
// morvath::agent::service::CheckStatus). Ends the process with exit code 1 on
// every failure and after a shutdown it started; returns when done.
void Reset(morvath::dependencies::util::Util& util, const Options& options,
           const morvath::agent::service::StatusCheck& statusCheck);

}  // namespace morvath::agent::cli::reset
