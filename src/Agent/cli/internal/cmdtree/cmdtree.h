// The root of the command tree and the administrator check that guards every
// command but those wrapped by AdminNotRequired.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Agent/cli/framework/command.h"
#include "Agent/cli/framework/group.h"
#include "Dependencies/util/util.h"
#include "Types/error.h"

namespace morvath::agent::cli::internal::cmdtree {

using morvath::agent::cli::framework::Command;
using morvath::agent::cli::framework::AddSubCommands;
using morvath::agent::cli::framework::Constructor;

// Whether the process token belongs to the local Administrators group.
// Process-wide so tests can replace it; production never does.
extern std::function<Result<bool>()> CheckRunAsAdminFunc;

inline constexpr const char* kNotAdministrator = "You must have administrative permissions to run this command.";

// The root's persistent pre-run hook.
Status AdminCheck(Command& cmd, const morvath::agent::cli::framework::ArgList& args);

// Wraps a constructor so that its command carries a hook that always passes.
Constructor AdminNotRequired(Constructor c);

// The root "morvath" with the top-level commands under it.
std::unique_ptr<Command> GetCommand(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::internal::cmdtree
