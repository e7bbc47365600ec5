// Building a command group: the constructors of its subcommands, added in
// list order. The root and every group (`internal`, `run-task`) use it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::framework {

using Constructor = std::function<std::unique_ptr<Command>(morvath::dependencies::util::Util&)>;

// Builds each command in list order and adds it under the parent.
void AddSubCommands(Command& parent, const std::vector<Constructor>& constructors, morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::framework
