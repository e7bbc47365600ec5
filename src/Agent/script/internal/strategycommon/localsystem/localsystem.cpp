/*
 * Runs a program under the agent's own account through the runtime's Runner, adding the execution
 * mode to its environment. A detached run starts the process, logs its id, closes the agent's
 * handles to the two stream files and returns. An awaited run may release the agent's files
 * through ReleaseFilesBeforeScript, blocks in RunCommandAndOutputToFile until the program ends,
 * and calls RestoreFilesAfterScript only when the release succeeded. The runner's error, if any,
 * becomes the run's error and exit code.
 */
#include "Agent/script/internal/strategycommon/localsystem/localsystem.h"

#include "Agent/script/dependencies/runtime.h"
#include "Agent/script/internal/strategycommon/strategycommon.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::script::internal::strategycommon::localsystem {

internal::Result Run(morvath::agent::script::dependencies::Runtime& runtime, const std::string& program,
                     const std::vector<std::string>& arguments, bool detach, const types::FileHandle& outputFile,
                     const types::FileHandle& errorFile, bool releaseFiles) {
  types::Logger& logger = runtime.Logger;
  // One NAME=value entry whose value tells the script whether it runs attached or detached.
  const std::vector<std::string> extraEnv = {
      Sprintf("%s=%s", morvath::common::config::ExecutionModeEnvVar, detach ? morvath::common::config::Detached : morvath::common::config::Attached)};
  // The command interpreter reads the script's path after its /C by a rule
  // of its own.
  const types::CommandLineRule rule = program == morvath::common::config::Paths().CmdExe
                                          ? types::CommandLineRule::kInterpreter
                                          : types::CommandLineRule::kArguments;
  internal::Result result;

  // The detached path never releases or restores the agent's files. It closes both handles whether
  // or not the start succeeded.
  if (detach) {
    auto process =
        runtime.Runner.RunDetachedCommandAndOutputToFile(program, arguments, extraEnv, outputFile, errorFile, rule);
    if (process) logger.Infof("Script is currently executing. To end it kill the process with id: %v", process->Pid);
    // The started process writes through handles of its own.
    if (auto st = runtime.File.Close(errorFile); !st) logger.Errorf("%v: %v", "failed to close error file", st.error());
    if (auto st = runtime.File.Close(outputFile); !st) {
      logger.Errorf("%v: %v", "failed to close output file", st.error());
    }
    if (!process) {
      result.Err = process.error();
    } else {
      result.IsSuccessful = true;
      result.ExitCode = 0;
    }
    return result;
  }

  // The && short-circuits: with releaseFiles false, the helper is never called and released stays
  // false.
  const bool released =
      releaseFiles &&
      ReleaseFilesBeforeScript(
          runtime,
          "Failed to release files prior to executeScript task running as the localsystem user. This may cause the "
          "task to fail if it runs an 'Morvath.exe reset' or 'Morvath.exe sysprep' command. Error was: %v");

  auto ran = runtime.Runner.RunCommandAndOutputToFile(program, arguments, extraEnv, outputFile, errorFile, rule);

  // Restoring only after a successful release avoids reopening files that were never closed.
  if (released) {
    RestoreFilesAfterScript(runtime,
                            "Failed to disable logging to telemetry file after the 'executeScript' task ran as the local "
                            "system user. Error was: ",
                            "Failed to reconnect files after the executeScript task ran as the localsystem user. Error "
                            "was: %v");
  }

  if (ran) {
    result.IsSuccessful = true;
    result.ExitCode = 0;
  } else {
    result.Err = ran.error();
    // A program that ran but exited nonzero also yields an error, so ExitCode carries its code
    // (3010 in the tests). A program that never started gives -1.
    result.ExitCode = runtime.Runner.ErrorExitCode(ran.error());
  }
  return result;
}

}  // namespace morvath::agent::script::internal::strategycommon::localsystem
