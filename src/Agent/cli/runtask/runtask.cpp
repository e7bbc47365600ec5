/*
 * Builds the run-task group command and attaches its subcommands through the framework's
 * AddSubCommands, each built with the same Util; the list holds only add-routes.
 */
#include "Agent/cli/runtask/runtask.h"

#include <vector>

#include "Agent/cli/framework/group.h"
#include "Agent/cli/runtask/addroutes/addroutes.h"

namespace morvath::agent::cli::runtask {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<morvath::agent::cli::framework::Command>("run-task");
  cmd->Short = "Morvath v2 tasks";
  cmd->Long = "Morvath v2 tasks as supported in agent-config.yml and user data.";
  // A new task command is added to the group by adding its constructor to this list.
  const std::vector<morvath::agent::cli::framework::Constructor> subCommands = {
      addroutes::ConstructCommand,
  };
  morvath::agent::cli::framework::AddSubCommands(*cmd, subCommands, util);
  return cmd;
}

}  // namespace morvath::agent::cli::runtask
