/*
 * Builds the root "morvath" command. Its persistent pre-run hook checks administrator rights, and
 * run alone it prints its help. Each top-level command is made by calling its constructor with the
 * shared util and is added in the order listed. AdminNotRequired wraps a constructor so that the
 * command it builds carries a hook that returns Ok without any check.
 */
#include "Agent/cli/internal/cmdtree/cmdtree.h"

#include <cstdio>
#include <iostream>

#include "Agent/cli/internal/cmdtree/run.h"
#include "Agent/cli/internal/internal.h"
#include "Agent/cli/version/version.h"
#include "Agent/cli/wallpaper/wallpaper.h"
#include "Sys/user/user.h"
#include "Types/format.h"

namespace morvath::agent::cli::internal::cmdtree {

std::function<Result<bool>()> CheckRunAsAdminFunc = morvath::sys::user::CheckRunAsAdmin;

Status AdminCheck(Command&, const morvath::agent::cli::framework::ArgList&) {
  auto isAdmin = CheckRunAsAdminFunc();
  // When the check itself fails, the warning is printed and the command still runs. Only a
  // definite "not an administrator" stops it.
  if (!isAdmin) {
    // No line end: whatever the command prints next follows on the same line.
    std::cout << Sprintf("Warning! Unable to verify administrative permissions for current user: %v", isAdmin.error())
              << std::flush;
    return Ok();
  }
  // The refusal is returned as the hook's error, so the command's own run does not take place.
  if (!*isAdmin) return Fail(Error(kNotAdministrator));
  return Ok();
}

Constructor AdminNotRequired(Constructor c) {
  // The constructor is moved into the lambda. Each call builds a fresh command and then overwrites
  // whatever pre-run hook it had.
  return [c = std::move(c)](morvath::dependencies::util::Util& util) {
    auto cmd = c(util);
    cmd->PersistentPreRunE = [](Command&, const morvath::agent::cli::framework::ArgList&) -> Status { return Ok(); };
    return cmd;
  };
}

// Calls each constructor in the vector's order with the same util, so that order is the order in
// which the subcommands are added.
void AddSubCommands(Command& parent, const std::vector<Constructor>& constructors, morvath::dependencies::util::Util& util) {
  for (const auto& c : constructors) parent.AddCommand(c(util));
}

std::unique_ptr<Command> GetCommand(morvath::dependencies::util::Util& util) {
  auto root = std::make_unique<Command>("morvath");
  root->Short = "Morvath command line tool";
  root->Long =
      "Morvath command line tool, providing commands like \n\tsysprep <-logs> <-reboot/shutdown> \n\tcollect-logs \n";
  root->PersistentPreRunE = AdminCheck;
  // Invoked with no subcommand, the root only prints its help and succeeds.
  root->RunE = [](Command& cmd, const morvath::agent::cli::framework::ArgList&) -> Status {
    std::cout << cmd.HelpText() << std::flush;
    return Ok();
  };
  // The top-level commands in their fixed order; each is registered here as
  // it is built.
  const std::vector<Constructor> constructors = {
      [](morvath::dependencies::util::Util& u) { return ConstructRunCommand(u); },
      morvath::agent::cli::internal::ConstructCommand,
      AdminNotRequired(morvath::agent::cli::version::ConstructCommand),
      AdminNotRequired(morvath::agent::cli::wallpaper::ConstructCommand),
  };
  // The run constructor is wrapped in a lambda because the name ConstructRunCommand is overloaded,
  // and an overloaded name cannot be converted to a Constructor by itself.
  AddSubCommands(*root, constructors, util);
  return root;
}

}  // namespace morvath::agent::cli::internal::cmdtree
