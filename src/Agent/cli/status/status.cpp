/*
 * Builds the status command, which takes at most one argument. Its run reports the Morvath
 * service's state as the process exit code obtained from CheckStatus, optionally waiting until the
 * service stops.
 */
#include "Agent/cli/status/status.h"

#include <iostream>

#include "Agent/service/service.h"
#include "Types/runner.h"

namespace morvath::agent::cli::status {

namespace framework = morvath::agent::cli::framework;

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<framework::Command>("status");
  cmd->Short = "Get the status of the Morvath service";
  cmd->Long =
      "By default, this command will return the status of the Morvath service. \n"
      "The process exit code will determine the service state:\n"
      "\t0 - Indicates the service ran and was successful\n"
      "\t1 - Indicates the service ran and failed\n"
      "\t2 - Indicates the service is still running\n"
      "\t3 - Indicates the service is in an unknown state\n"
      "\t4 - Indicates some other error occurred\n"
      "\t5 - Indicates the service is not running. The '--block' flag blocks the 'Morvath.exe status' command until "
      "the Morvath service stops.";
  // More than one positional argument is refused, and the refusal ends with the error exit code
  // set below.
  cmd->Args = framework::MaximumNArgs(1);
  // Exit code 0 means "ran and succeeded": a refused command line is "some
  // other error".
  cmd->ErrorExitCode = morvath::agent::service::kServiceError;
  // Defaults to false; when set, a notice is printed first and CheckStatus is asked to wait.
  auto block = cmd->BoolP("block", "b", false,
                          "Block the 'Morvath.exe status' command until the Morvath service stops.");
  cmd->RunE = [&util, block](framework::Command&, const framework::ArgList&) -> Status {
    if (*block) std::cout << "The 'status' command is running in blocking mode.\n" << std::flush;
    // The code CheckStatus returns goes to Exit unchanged, so its meanings are the ones listed in
    // Long.
    util.Runner->Exit(morvath::agent::service::CheckStatus("status", *block));
    return Ok();  // not reached: Exit ends the process
  };
  return cmd;
}

}  // namespace morvath::agent::cli::status
