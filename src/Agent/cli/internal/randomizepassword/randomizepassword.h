// `internal randomize-password`: a fresh random password set on a local
// account. Windows Setup runs it from the answer file that `sysprep` writes,
// before the boot run starts. The password is never written or logged.
#pragma once

#include <memory>
#include <string>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"
#include "Types/error.h"
#include "Types/runner.h"

namespace morvath::sys::user {
class Provider;
}

namespace morvath::agent::cli::internal::randomizepassword {

// Takes no positional argument: a name with a blank that reaches the command
// unquoted is refused instead of randomising the password of its first word.
std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// The run with the production command runner and user provider.
void randomizePasswordCmdInvoke(const std::string& userName);

// Sets the password and ends the process through the runner (which never
// returns): 0, or 1 after the error's text on standard error (no line feed).
void randomizePassword(const std::string& userName, morvath::sys::user::Provider& users,
                                    types::Runner& runner);

// Host name, new password, password set: "Error getting hostname: %w",
// "Error generating password: %w", "Error setting password: %w".
Status randomizePasswordInternal(const std::string& userName, morvath::sys::user::Provider& users);

}  // namespace morvath::agent::cli::internal::randomizepassword
