/*
 * Turns the sysprep entry's two flags into a command line and launches it under the administrator
 * account through the run-as helper, returning success as soon as the process exists. Execute logs
 * the flags and the line, takes the credentials set earlier in this process, and refuses to go on
 * without a user name. It then starts the command, releases the logon environment and logs the new
 * process id. Every failure up to and including the start is returned wrapped in the same "Error
 * initiating sysprep command" text.
 */
#include "Agent/task/sysprep/sysprep.h"

#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Common/runner/command_line.h"
#include "Types/format.h"
#include "Common/secret/secret.h"
#include "Dependencies/admin/credentials.h"
#include "Dependencies/util/util.h"
#include "Sys/runasuser/runasuser.h"
#include "Types/logger.h"

namespace morvath::agent::task::sysprep {
namespace config = morvath::common::config;
namespace runner = morvath::common::runner;

Result<TaskList> InitializeSysprep(const TaskInputs& inputs, Util&) {
  auto task = std::make_shared<Sysprep>();
  // Decoding errors become the constructor's error; keys that no field reads, such as "other" in
  // the tests, do not fail it.
  if (auto st = DecodeInputs(inputs, *task); !st) return Fail(st.error());
  return TaskList{task};
}

Result<std::string> constructSysprepCmd(bool shutdown, bool clean) {
  auto interpreter = runner::QuotePathForCmd(config::Paths().CmdExe);
  // Both quoting results share the return type, so a refused path's error is returned as it is.
  if (!interpreter) return interpreter;
  auto agent = runner::QuotePathForCmd(config::Paths().AgentExePath);
  if (!agent) return agent;
  // The interpreter sets the variable first and then, through &&, runs the agent in the same
  // environment, so the child inherits it. For example, shutdown=true and clean=false end the line
  // with sysprep --block=true -s and then the closing quote.
  std::string line = *interpreter + " /C \"" + Sprintf("(set %s=%s)", config::ExecutionModeEnvVar, config::Detached) +
                     "&& " + *agent + " sysprep --block=true";
  if (shutdown) line += " -s";
  if (clean) line += " -c";
  line += "\"";
  return line;
}

Result<TaskStatus> Sysprep::Execute(Util& util, const TaskStatus&, const Stage&) {
  types::Logger& logger = *util.Logger;
  logger.Info("Setting sysprep parameters. Sysprep will be executed after all tasks.");
  logger.Infof("shutdown: %t, clean: %t", IsShutdownSpecified, IsCleanSpecified);
  auto commandLine = constructSysprepCmd(IsShutdownSpecified, IsCleanSpecified);
  if (!commandLine) return Fail(Errorf("Error initiating sysprep command: '%v'", commandLine.error()));
  logger.Info("Command: " + *commandLine);

  auto [userName, password] = util.Creds->Get();
  morvath::common::secret::WipeOnExit wipe(password);
  // Only the administrator task of this process sets them; without them the
  // logon has no account to use.
  if (userName.empty())
    return Fail(Errorf("Error initiating sysprep command: '%v'",
                       Error("no administrator credentials are set in this process")));

  morvath::sys::runasuser::RunResult started = util.RunAs->RunCommandAsUser(userName, password, *commandLine);
  // A failed launch is returned in the same wrapper text as a failed command line; nothing has
  // started in that case.
  if (started.Err) return Fail(Errorf("Error initiating sysprep command: '%v'", *started.Err));
  // The process has its own copy of the environment and outlives the agent;
  // the logon's token, profile and handles are not needed any more.
  if (auto s = util.RunAs->CleanUpEnvironment(started.Env); !s)
    logger.Errorf("%v: %v", "failed to clean up environment", s.error());
  logger.Infof("Sysprep is currently executing with process id: '%v'", started.Pid);
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::sysprep
