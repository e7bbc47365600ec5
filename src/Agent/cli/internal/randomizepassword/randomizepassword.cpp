/*
 * Implements `internal randomize-password`. The required -u/--username flag is read at run time
 * and passed to randomizePasswordCmdInvoke, which the platform build provides. That function
 * supplies a runner and a user provider and calls randomizePassword. randomizePassword runs
 * randomizePasswordInternal, which gets the host name, creates a password and sets it for the user
 * on that host. It then ends the process through the runner with 0, or with 1 after the error
 * text.
 */
#include "Agent/cli/internal/randomizepassword/randomizepassword.h"

#include <cstdio>

#include "Types/format.h"
#include "Common/secret/secret.h"
#include "Sys/password/password.h"
#include "Sys/user/user.h"

namespace morvath::agent::cli::internal::randomizepassword {

namespace framework = morvath::agent::cli::framework;

Status randomizePasswordInternal(const std::string& userName, morvath::sys::user::Provider& users) {
  auto host = users.GetHostName();
  if (!host) return Fail(Errorf("Error getting hostname: %w", host.error()));
  auto password = morvath::sys::password::Create();
  if (!password) return Fail(Errorf("Error generating password: %w", password.error()));
  // Set up before SetPassword, so it holds for both the failing return and the succeeding return
  // that follow.
  morvath::common::secret::WipeOnExit wipe(*password);
  if (auto set = users.SetPassword(*host, userName, *password); !set)
    return Fail(Errorf("Error setting password: %w", set.error()));
  return Ok();
}

void randomizePassword(const std::string& userName, morvath::sys::user::Provider& users, types::Runner& runner) {
  auto done = randomizePasswordInternal(userName, users);
  // Exit must not return here, because the lines after it read the error of the result.
  if (done) runner.Exit(0);
  const std::string& text = done.error().Message();
  // The text is written as is, with no line feed added, so standard error holds exactly the
  // wrapped error message.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  runner.Exit(1);
}

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util&) {
  auto cmd = std::make_unique<framework::Command>("randomize-password");
  cmd->Short = "Randomize the password of the given user.";
  cmd->Long = "Generates a random password and sets it as the password for the given user.";
  cmd->Args = framework::MaximumNArgs(0);
  // StringP returns a pointer whose value is filled in when the flags are parsed. The lambda
  // copies the pointer and reads it only at run time.
  auto userName = cmd->StringP("username", "u", "", "Randomize the password for the user with this username");
  (void)cmd->MarkFlagRequired("username");  // the flag was just added: cannot fail
  cmd->RunE = [userName](framework::Command&, const framework::ArgList&) -> Status {
    randomizePasswordCmdInvoke(*userName);
    return Ok();  // not reached: the run ends the process
  };
  return cmd;
}

}  // namespace morvath::agent::cli::internal::randomizepassword
