// The production parts of the command: its own command runner and user
// provider, not those of the dependency record.
#include "Agent/cli/internal/randomizepassword/randomizepassword.h"

#include "Common/runner/real_runner.h"
#include "Sys/user/user.h"

namespace morvath::agent::cli::internal::randomizepassword {

void randomizePasswordCmdInvoke(const std::string& userName) {
  morvath::common::runner::RealRunner runner;
  morvath::sys::user::StandardProvider users;
  randomizePassword(userName, users, runner);
}

}  // namespace morvath::agent::cli::internal::randomizepassword
