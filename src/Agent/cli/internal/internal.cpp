/*
 * Builds the hidden `internal` group and adds randomize-password and remove-legacy-agent under it.
 * Both are made from the same util through cmdtree::AddSubCommands.
 */
#include "Agent/cli/internal/internal.h"

#include <vector>

#include "Agent/cli/internal/cmdtree/cmdtree.h"
#include "Agent/cli/internal/randomizepassword/randomizepassword.h"
#include "Agent/cli/internal/removelegacyagent/removelegacyagent.h"

namespace morvath::agent::cli::internal {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<morvath::agent::cli::framework::Command>("internal");
  cmd->Short = "Tools used by Morvath internals.";
  cmd->Long = "Set of tools used internally by Morvath.\n\nUsers should NOT create dependencies on these sub-commands.";
  cmd->Hidden = true;
  // The subcommands, in this order.
  const std::vector<cmdtree::Constructor> subCommands = {
      randomizepassword::ConstructCommand,
      removelegacyagent::ConstructCommand,
  };
  // The subcommands are added in the vector's order.
  cmdtree::AddSubCommands(*cmd, subCommands, util);
  return cmd;
}

}  // namespace morvath::agent::cli::internal
