#include "Agent/cli/reset/reset.h"

#include <iostream>

#include "Agent/common/common.h"
#include "Agent/shutdown/shutdown.h"
#include "Agent/sysprep/sysprep.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::cli::reset {

using morvath::agent::cli::framework::ArgList;
using morvath::agent::cli::framework::Command;
using morvath::agent::common::Assert;

std::unique_ptr<Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<Command>("reset");
  cmd->Short = "Reset agent state and optionally clean instance logs";
  cmd->Long =
      "Deletes the .runonce file and state files so tasks with frequency of once will run on the next execution. "
      "Optionally deletes agent and sysprep logs and shutdown instance.";
  auto clean = cmd->BoolP("clean", "c", false, "Cleans instance logs after reset");
  auto shutdown = cmd->BoolP("shutdown", "s", false, "Shuts down instance after reset");
  (void)cmd->BoolP("block", "b", true, "Block the 'Morvath.exe reset' command until the Morvath service stops.");
  // The flag was just declared, so hiding it cannot fail.
  (void)cmd->MarkFlagHidden("block");
  cmd->RunE = [&util, clean, shutdown](Command& self, const ArgList&) -> Status {
    Reset(util, Options{*clean, *shutdown, self.Changed("block")}, morvath::agent::service::CheckStatus);
    return Ok();
  };
  return cmd;
}

void Reset(morvath::dependencies::util::Util& util, const Options& options,
           const morvath::agent::service::StatusCheck& statusCheck) {
  if (options.blockGiven) std::cout << morvath::agent::sysprep::kBlockDeprecated << "\n" << std::flush;
  // Nothing of this command goes to the log files, which it may delete; a
  // file left open shows up below as a file in use.
  (void)util.Logger->CloseFiles(*util.File);
  morvath::agent::sysprep::assertAgentNotRunning("reset", statusCheck);

  std::cout << "Resetting agent state\n" << std::flush;
  if (auto st = morvath::agent::sysprep::CleanFiles(options.clean, *util.File, nullptr, *util.Clock); !st) {
    Assert(false, Sprintf("Error occurred while running clean files command, %v \n", st.error()));
  }
  if (!options.shutdown) {
    std::cout << "Finished resetting agent state\n" << std::flush;
    return;
  }
  std::cout << "Starting shutdown...\n" << std::flush;
  if (auto st = morvath::agent::shutdown::shutdownImmediatelyHelper(morvath::agent::shutdown::ShutdownFlag); !st) {
    Assert(false, Sprintf("Error while running shutdown command, %v", st.error()));
  }
  // Scripts rely on exit code 1 here: the machine is going down, this process
  // did not see it happen.
  Assert(false, "Shutdown was initiated but did not complete");
}

}  // namespace morvath::agent::cli::reset
