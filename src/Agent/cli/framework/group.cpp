/*
 * Builds each subcommand with the shared util and attaches it to the parent in list order.
 */
#include "Agent/cli/framework/group.h"

namespace morvath::agent::cli::framework {

void AddSubCommands(Command& parent, const std::vector<Constructor>& constructors, morvath::dependencies::util::Util& util) {
  for (const auto& c : constructors) parent.AddCommand(c(util));
}

}  // namespace morvath::agent::cli::framework
