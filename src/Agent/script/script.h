// Runs the scripts of the "executeScript" task: the script text goes into a
// fresh temporary folder, one of four run strategies starts it (PowerShell
// or batch, as the configured administrator or as the agent itself), its
// standard output and standard error go into two files beside it, and what
// happened becomes a task status: "success", "failed", or "running" (the
// script asks for a restart with exit code 3010).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/names.h"
#include "Agent/script/dependencies/runtime.h"
#include "Agent/script/internal/result.h"
#include "Agent/script/internal/strategycommon/admin/admin.h"
#include "Types/error.h"
#include "Types/filesystem.h"

namespace morvath::types {
class Logger;
}

namespace morvath::agent::script {

// The exit code by which a script or program asks for a restart.
inline constexpr types::ExitCode kRebootExitCode = 3010;

// The status a script run gives its task and, for some "failed" ones, why.
struct ScriptOutcome {
  TaskStatus Status;
  MaybeError Err;
};

// How a script is run.
class RunStrategy {
 public:
  virtual ~RunStrategy() = default;
  // The script file's extension, without the point.
  virtual std::string getScriptFileExtension() const = 0;
  // Runs the written script; the two files receive its output streams.
  // `arguments` are PowerShell's own (never the script's); batch strategies
  // ignore them. `releaseFiles` releases the agent's files around an awaited
  // run.
  virtual internal::Result runScript(morvath::agent::script::dependencies::Runtime& runtime, bool detach, const std::string& scriptPath,
                                     const std::vector<std::string>& arguments, const types::FileHandle& outputFile,
                                     const types::FileHandle& errorFile, bool releaseFiles) = 0;
};

// Run of the local-system strategies: (runtime, program, arguments, detach,
// output file, error file, release files).
using LocalSystemRunFunc = std::function<internal::Result(
    morvath::agent::script::dependencies::Runtime&, const std::string&, const std::vector<std::string>&, bool, const types::FileHandle&,
    const types::FileHandle&, bool)>;
// Run of the administrator strategies: (runtime, command builder, detach,
// script path, arguments, output file, error file, release files).
using AdminRunFunc = std::function<internal::Result(
    morvath::agent::script::dependencies::Runtime&, const internal::strategycommon::admin::CommandBuilder&, bool, const std::string&,
    const std::vector<std::string>&, const types::FileHandle&, const types::FileHandle&, bool)>;

// PowerShell as the agent itself.
class powerShellLocalSystem final : public RunStrategy {
 public:
  explicit powerShellLocalSystem(LocalSystemRunFunc run) : runAsLocalSystem(std::move(run)) {}
  std::string getScriptFileExtension() const override { return "ps1"; }
  internal::Result runScript(morvath::agent::script::dependencies::Runtime& runtime, bool detach, const std::string& scriptPath,
                             const std::vector<std::string>& arguments, const types::FileHandle& outputFile,
                             const types::FileHandle& errorFile, bool releaseFiles) override;
  LocalSystemRunFunc runAsLocalSystem;
};

// The command interpreter as the agent itself.
class batchLocalSystem final : public RunStrategy {
 public:
  explicit batchLocalSystem(LocalSystemRunFunc run) : runAsLocalSystem(std::move(run)) {}
  std::string getScriptFileExtension() const override { return "bat"; }
  internal::Result runScript(morvath::agent::script::dependencies::Runtime& runtime, bool detach, const std::string& scriptPath,
                             const std::vector<std::string>& arguments, const types::FileHandle& outputFile,
                             const types::FileHandle& errorFile, bool releaseFiles) override;
  LocalSystemRunFunc runAsLocalSystem;
};

// The command interpreter, which starts PowerShell, as the administrator.
class powerShellAdmin final : public RunStrategy {
 public:
  explicit powerShellAdmin(AdminRunFunc run) : runAsAdmin(std::move(run)) {}
  std::string getScriptFileExtension() const override { return "ps1"; }
  internal::Result runScript(morvath::agent::script::dependencies::Runtime& runtime, bool detach, const std::string& scriptPath,
                             const std::vector<std::string>& arguments, const types::FileHandle& outputFile,
                             const types::FileHandle& errorFile, bool releaseFiles) override;
  AdminRunFunc runAsAdmin;
};

// The command interpreter as the administrator.
class batchAdmin final : public RunStrategy {
 public:
  explicit batchAdmin(AdminRunFunc run) : runAsAdmin(std::move(run)) {}
  std::string getScriptFileExtension() const override { return "bat"; }
  internal::Result runScript(morvath::agent::script::dependencies::Runtime& runtime, bool detach, const std::string& scriptPath,
                             const std::vector<std::string>& arguments, const types::FileHandle& outputFile,
                             const types::FileHandle& errorFile, bool releaseFiles) override;
  AdminRunFunc runAsAdmin;
};

// Writes the script into a new temporary folder ("Morvath" and a random
// number; the file `name` with the strategy's extension), runs it and turns
// the outcome into a status. Anything on standard error fails the run first
// of all; a detached run is "success" once started.
ScriptOutcome Run(morvath::agent::script::dependencies::Runtime& runtime, RunStrategy& strategy, const std::string& name, std::string_view content,
               bool detach, bool releaseFiles, const std::vector<std::string>& arguments);

// "success" for a clean run, "running" for exit code 3010, "failed" with the
// run's error for a run without an exit code above 0, else "failed".
ScriptOutcome computeTaskResult(types::Logger& logger, const internal::Result& result);

// "attached" or "detached".
std::string_view ExecutionModeOf(bool detach);

// The PowerShell statement text that sets the execution mode, dot-sources
// the script (its path in a single-quoted literal, quotes doubled) and exits
// with the script's exit code.
std::string PsInnerCommand(const std::string& scriptPath, bool detach);

// PowerShell's arguments in front of the command: the given ones, or
// "-ExecutionPolicy" "Unrestricted" when there are none.
std::vector<std::string> PsArguments(const std::vector<std::string>& arguments);

// The process arguments of the local-system strategies. The interpreter's
// are /V:OFF /S /C and the script path, as the administrator's line has them
// (the runner writes the path by the interpreter rule, so none of its
// characters splits it, and /V:OFF keeps ! literal).
std::vector<std::string> BatchLocalSystemArguments(const std::string& scriptPath);
std::vector<std::string> PsLocalSystemArguments(const std::string& scriptPath, const std::vector<std::string>& arguments);

// PowerShell's quoted path, its arguments and the inner command, each
// escaped for the command interpreter.
Result<std::string> buildPsCommand(const std::string& scriptPath, bool detach, const std::vector<std::string>& arguments);
// GetCmd of buildPsCommand.
Result<std::string> constructPsAdminCmd(bool detach, const std::string& scriptPath,
                                        const std::vector<std::string>& arguments, const std::string& outputPath,
                                        const std::string& errorPath);
// GetCmd of "(set Morvath_Execution_Mode=<mode>)&& <quoted script path>"; the
// arguments are not used. The parentheses end the value exactly at the mode.
Result<std::string> constructBatchAdminCmd(bool detach, const std::string& scriptPath,
                                           const std::vector<std::string>& arguments, const std::string& outputPath,
                                           const std::string& errorPath);

}  // namespace morvath::agent::script
