/*
 * Builds and runs the sysprep command. The deprecated --block flag only prints a notice, and a
 * running agent stops the run. Otherwise the file logger is opened and SysprepCmd does the work,
 * with any failure ending the process through Assert.
 */
#include "Agent/cli/sysprep/sysprep.h"

#include <iostream>

#include "Agent/common/common.h"
#include "Agent/sysprep/sysprep.h"
#include "Dependencies/logger/logger.h"
#include "Types/format.h"

namespace morvath::agent::cli::sysprep {

using morvath::agent::cli::framework::ArgList;
using morvath::agent::cli::framework::Command;

std::unique_ptr<Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<Command>("sysprep");
  cmd->Short = "Sysprep the instance to prepare it for imaging";
  cmd->Long = "Resets the agent state, updates unattend.xml, disables RDP, executes sysprep.";
  auto clean = cmd->BoolP("clean", "c", false, "Cleans instance logs before sysprep");
  auto shutdown = cmd->BoolP("shutdown", "s", false, "Shuts down instance after sysprep");
  (void)cmd->BoolP("block", "b", true, "Block the 'Morvath.exe sysprep' command until the Morvath service stops.");
  // The flag was just declared, so hiding it cannot fail.
  (void)cmd->MarkFlagHidden("block");
  cmd->RunE = [&util, clean, shutdown](Command& self, const ArgList&) -> Status {
    // Changed reports whether --block appeared at all, so even --block=false earns the deprecation
    // line.
    Sysprep(util, Options{*clean, *shutdown, self.Changed("block")}, morvath::agent::service::CheckStatus);
    return Ok();
  };
  return cmd;
}

void Sysprep(morvath::dependencies::util::Util& util, const Options& options,
             const morvath::agent::service::StatusCheck& statusCheck) {
  if (options.blockGiven) std::cout << morvath::agent::sysprep::kBlockDeprecated << "\n" << std::flush;
  // The guard comes before the logger is opened, so a refused run opens no log file.
  morvath::agent::sysprep::assertAgentNotRunning("sysprep", statusCheck);
  morvath::dependencies::logger::InitializeFileLogger(*util.Logger, *util.File, util.Permission.get());
  // SysprepCmd takes shutdown before clean, the reverse of their order in Options.
  if (auto st = morvath::agent::sysprep::SysprepCmd(util, options.shutdown, options.clean); !st) {
    // As the tests show, the message lands on standard error followed by an extra line feed, and
    // the process ends with exit code 1.
    morvath::agent::common::Assert(false, Sprintf("Error occurred while running sysprep command. %v \n", st.error()));
  }
}

}  // namespace morvath::agent::cli::sysprep
