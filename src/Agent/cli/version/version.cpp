/*
 * Builds the `version` command. Its run writes the text of morvath::common::version::Version() to
 * standard output with no newline added, flushes it and returns Ok.
 */
#include "Agent/cli/version/version.h"

#include <iostream>

#include "Common/version/version.h"

namespace morvath::agent::cli::version {
std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util&) {
  auto cmd = std::make_unique<morvath::agent::cli::framework::Command>("version");
  cmd->Short = "Get executable version";
  cmd->Long = "Get executable version. E.g \n\tmorvath version";
  cmd->RunE = [](morvath::agent::cli::framework::Command&, const morvath::agent::cli::framework::ArgList&) -> Status {
    std::cout << morvath::common::version::Version() << std::flush;
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::agent::cli::version
