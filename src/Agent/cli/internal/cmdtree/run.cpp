/*
 * Builds the `run` command. Its run opens the file logger and then hands the util and the exit
 * function to agent::Run. The one-argument overload passes the process's own Exit as that
 * function.
 */
#include "Agent/cli/internal/cmdtree/run.h"

#include "Dependencies/logger/logger.h"
#include "Common/process/stop.h"

namespace morvath::agent::cli::internal::cmdtree {

using morvath::agent::cli::framework::ArgList;
using morvath::agent::cli::framework::Command;

std::unique_ptr<Command> ConstructRunCommand(morvath::dependencies::util::Util& util,
                                             morvath::agent::agent::ExitFn exit) {
  auto cmd = std::make_unique<Command>("run");
  cmd->Short = "To run Morvath";
  cmd->Long = "Run command to run Morvath. E.g \n\tmorvath run";
  // util is captured by reference, so it must outlive the command. The exit function is moved into
  // the lambda and passed on at each run.
  cmd->RunE = [&util, exit = std::move(exit)](Command&, const ArgList&) -> Status {
    morvath::dependencies::logger::InitializeFileLogger(*util.Logger, *util.File, util.Permission.get());
    morvath::agent::agent::Run(util, exit);
    // Reached only when agent::Run returns instead of ending the process.
    return Ok();
  };
  return cmd;
}

std::unique_ptr<Command> ConstructRunCommand(morvath::dependencies::util::Util& util) {
  return ConstructRunCommand(util, [](int code) { morvath::common::process::Exit(code); });
}

}  // namespace morvath::agent::cli::internal::cmdtree
