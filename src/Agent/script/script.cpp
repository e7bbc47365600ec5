/*
 * Turns a written script into a run, and the run into a task status. The free functions build the
 * text each strategy needs. For the local-system runners that is PowerShell statement text and
 * argument lists. For the administrator runners it is whole command-interpreter lines, handed over
 * as a builder so the runner can add its own output and error paths. Each strategy class only
 * picks its program and arguments and passes them to the run function it was built with. Run
 * writes the script through temporary files, calls the strategy, checks the error file before
 * anything else, and maps an awaited result through computeTaskResult.
 */
#include "Agent/script/script.h"

#include "Agent/common/common.h"
#include "Common/config/paths.h"
#include "Common/runner/command_line.h"
#include "Types/format.h"
#include "Common/text/powershell.h"
#include "Types/logger.h"

namespace morvath::agent::script {

namespace admin = internal::strategycommon::admin;

std::string_view ExecutionModeOf(bool detach) { return detach ? morvath::common::config::Detached : morvath::common::config::Attached; }

// Example from the tests: the path C:\O'Brien\UserScript.ps1 with detach set gives
// $env:Morvath_Execution_Mode = 'detached'; . 'C:\O''Brien\UserScript.ps1'; exit $LASTEXITCODE,
// three statements joined by "; ".
std::string PsInnerCommand(const std::string& scriptPath, bool detach) {
  return Sprintf("$env:%s = '%s'", morvath::common::config::ExecutionModeEnvVar, ExecutionModeOf(detach)) + "; " +
         Sprintf(". '%s'", morvath::common::text::PsSingleQuoted(scriptPath)) + "; " + "exit $LASTEXITCODE";
}

std::vector<std::string> PsArguments(const std::vector<std::string>& arguments) {
  // Caller arguments replace the default pair entirely rather than being merged with it, so a
  // caller passing only -NoProfile gets no -ExecutionPolicy at all.
  if (arguments.empty()) return {"-ExecutionPolicy", "Unrestricted"};
  return arguments;
}

std::vector<std::string> BatchLocalSystemArguments(const std::string& scriptPath) {
  // /S with /C makes the interpreter strip only the outermost quotes of what follows; the
  // administrator lines in the tests start with the same three switches.
  return {"/V:OFF", "/S", "/C", scriptPath};
}

std::vector<std::string> PsLocalSystemArguments(const std::string& scriptPath,
                                                const std::vector<std::string>& arguments) {
  // Unlike PsInnerCommand, this list sets no execution-mode variable. The strategy's own arguments
  // come first, then -Command and the statement split into six elements, so an empty list yields
  // eight elements in all.
  std::vector<std::string> out = PsArguments(arguments);
  // Each piece becomes its own process argument. Only the path is quote-doubled, because it sits
  // inside the single-quoted literal that the ". '" and "'" pieces open and close.
  for (std::string piece : {std::string("-Command"), std::string(". '"), morvath::common::text::PsSingleQuoted(scriptPath), std::string("'"),
                            std::string(";"), std::string("exit $LASTEXITCODE")}) {
    out.push_back(std::move(piece));
  }
  return out;
}

Result<std::string> buildPsCommand(const std::string& scriptPath, bool detach,
                                   const std::vector<std::string>& arguments) {
  // The program path is quoted first; if QuotePathForCmd refuses it, that error is returned before
  // any argument is looked at.
  auto line = morvath::common::runner::QuotePathForCmd(morvath::common::config::Paths().PowerShellExe);
  if (!line) return line;
  std::vector<std::string> words = PsArguments(arguments);
  words.push_back(PsInnerCommand(scriptPath, detach));
  // Every word, the inner command included, is escaped on its own and appended after one space.
  // The first word that cannot be escaped (a line break, in the tests) fails the whole line
  // instead of leaving a partial one. An empty word becomes ^"^" and so stays a distinct argument.
  for (const std::string& word : words) {
    auto quoted = admin::QuoteArgForCmd(word);
    if (!quoted) return quoted;
    *line += ' ';
    *line += *quoted;
  }
  return line;
}

Result<std::string> constructPsAdminCmd(bool detach, const std::string& scriptPath,
                                        const std::vector<std::string>& arguments, const std::string& outputPath,
                                        const std::string& errorPath) {
  auto command = buildPsCommand(scriptPath, detach, arguments);
  if (!command) return command;
  // GetCmd wraps the line with the two redirections; in the tests the result is the interpreter
  // with /V:OFF /S /C, then the PowerShell line followed by 1> and 2> with the quoted paths, all
  // inside one outer pair of quotes. An output path holding %TEMP% makes GetCmd fail it.
  return admin::GetCmd(*command, outputPath, errorPath);
}

Result<std::string> constructBatchAdminCmd(bool detach, const std::string& scriptPath,
                                           const std::vector<std::string>& /*arguments*/,
                                           const std::string& outputPath, const std::string& errorPath) {
  // A script path that QuotePathForCmd cannot take unchanged (one holding a double quote, in the
  // tests) ends the build here with its error.
  auto script = morvath::common::runner::QuotePathForCmd(scriptPath);
  if (!script) return script;
  // && runs the script only if the set succeeds, and the variable is set in the same interpreter
  // that then starts the script, which therefore inherits it.
  const std::string command =
      Sprintf("(set %s=%s)", morvath::common::config::ExecutionModeEnvVar, ExecutionModeOf(detach)) + "&& " + *script;
  return admin::GetCmd(command, outputPath, errorPath);
}

// ---------------------------------------------------------------- strategies

internal::Result powerShellLocalSystem::runScript(morvath::agent::script::dependencies::Runtime& runtime, bool detach,
                                                  const std::string& scriptPath,
                                                  const std::vector<std::string>& arguments,
                                                  const types::FileHandle& outputFile,
                                                  const types::FileHandle& errorFile, bool releaseFiles) {
  // The program is read from the configured paths at each call, so a scoped path override in
  // effect at that moment applies.
  return runAsLocalSystem(runtime, morvath::common::config::Paths().PowerShellExe, PsLocalSystemArguments(scriptPath, arguments),
                          detach, outputFile, errorFile, releaseFiles);
}

internal::Result batchLocalSystem::runScript(morvath::agent::script::dependencies::Runtime& runtime, bool detach,
                                             const std::string& scriptPath,
                                             const std::vector<std::string>& /*arguments*/,
                                             const types::FileHandle& outputFile, const types::FileHandle& errorFile,
                                             bool releaseFiles) {
  // The caller's arguments are dropped here; only the script path reaches the interpreter.
  return runAsLocalSystem(runtime, morvath::common::config::Paths().CmdExe, BatchLocalSystemArguments(scriptPath), detach, outputFile,
                          errorFile, releaseFiles);
}

internal::Result powerShellAdmin::runScript(morvath::agent::script::dependencies::Runtime& runtime, bool detach, const std::string& scriptPath,
                                            const std::vector<std::string>& arguments,
                                            const types::FileHandle& outputFile, const types::FileHandle& errorFile,
                                            bool releaseFiles) {
  // The builder is handed on rather than a finished line; the admin run function calls it with
  // detach, path, arguments and the output and error paths it chooses.
  return runAsAdmin(runtime, constructPsAdminCmd, detach, scriptPath, arguments, outputFile, errorFile, releaseFiles);
}

internal::Result batchAdmin::runScript(morvath::agent::script::dependencies::Runtime& runtime, bool detach, const std::string& scriptPath,
                                       const std::vector<std::string>& arguments, const types::FileHandle& outputFile,
                                       const types::FileHandle& errorFile, bool releaseFiles) {
  return runAsAdmin(runtime, constructBatchAdminCmd, detach, scriptPath, arguments, outputFile, errorFile,
                    releaseFiles);
}

// ---------------------------------------------------------------- Run

ScriptOutcome computeTaskResult(types::Logger& logger, const internal::Result& result) {
  // IsSuccessful outranks any exit code, so it is tested first.
  if (result.IsSuccessful) {
    logger.Info("Script execution finished successfully.");
    return {TaskStatus::Success, std::nullopt};
  }
  // This check comes before the sign test, so 3010 gives running even when the run also carries an
  // error such as "exit status 3010".
  if (result.ExitCode == kRebootExitCode) {
    logger.Infof("Getting reboot signal exit code: %v", kRebootExitCode);
    return {TaskStatus::Running, std::nullopt};
  }
  // Codes of 0 or below keep the run's error, which may be empty: -1 with "could not start", or
  // -1073741819 with "exit status 3221225477", in the tests.
  if (result.ExitCode <= 0) return {TaskStatus::Failed, result.Err};
  // A positive code is the script's own failure. It is reported to the client, and the run's error
  // (for example "exit status 1") is dropped.
  logger.ClientErrorf("Script was run successfully but returned a non-zero exit code: %d", result.ExitCode);
  return {TaskStatus::Failed, std::nullopt};
}

ScriptOutcome Run(morvath::agent::script::dependencies::Runtime& runtime, RunStrategy& strategy, const std::string& name, std::string_view content,
               bool detach, bool releaseFiles, const std::vector<std::string>& arguments) {
  // The extension picks the file name: with name "UserScript" and extension ps1 the script is
  // written as UserScript.ps1 in a new folder, beside the output and error files the strategy
  // receives.
  const std::string extension = strategy.getScriptFileExtension();
  morvath::agent::common::TempFiles files =
      morvath::agent::common::CreateTempFilesForTask(runtime.File, runtime.Logger, "Morvath", name, extension, content, "Script");
  // Without temporary files there is nothing to run, so the strategy is never called and the file
  // error is wrapped.
  if (files.Err) {
    return {TaskStatus::Failed, Errorf("Failed to create temporary files: %v", *files.Err)};
  }

  // ParametersPath is the path of the written script file.
  const internal::Result result = strategy.runScript(runtime, detach, files.ParametersPath, arguments,
                                                     files.OutputFile, files.ErrorFile, releaseFiles);

  // The error file is read only after runScript returns, so for a detached run it holds only what
  // was written by then.
  auto errorOutput = runtime.File.ReadFileToUTF8(files.ErrorPath);
  // A failed read is logged but counts as no error output, leaving the decision to the run result.
  if (!errorOutput) runtime.Logger.Errorf("Failed to read error output: %v", errorOutput.error());
  // Any content at all, even a lone line feed, fails the run ahead of success, reboot or start
  // errors, and no error value is returned.
  if (errorOutput && !errorOutput->empty()) {
    runtime.Logger.ClientError("Script produced error output.");
    return {TaskStatus::Failed, std::nullopt};
  }

  if (detach) {
    // A script that never started is no success, detached or not.
    if (result.Err) return {TaskStatus::Failed, result.Err};
    return {TaskStatus::Success, std::nullopt};
  }

  ScriptOutcome status = computeTaskResult(runtime.Logger, result);
  // Only errors kept by computeTaskResult (exit codes of 0 or below) get this prefix; the detached
  // failure above returns its error unprefixed.
  if (status.Err) status.Err = Errorf("Script execution did not finish successfully: %v", *status.Err);
  return status;
}

}  // namespace morvath::agent::script
