// The one way the agent starts programs. Production: morvath::common::runner::RealRunner
// (Common/runner/); tests: testing::FakeRunner (TestSupport/fake_runner.h).
//
// Every process gets its command line built from an argument list (program
// first) with the Windows argument-quoting rule (morvath::common::runner::ComposeCommandLine),
// or, where the caller asks for it, with the command interpreter's own rule
// for the words after its /C switch; callers never pass a ready-made line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Types/clock.h"
#include "Types/error.h"
#include "Types/filesystem.h"

namespace morvath::types {

using Pid = int32_t;
using ExitCode = int32_t;

// What the runner needs of an open file of the file-system facade to hand it
// to a child process: its OS handle (a HANDLE on Windows) and a way to close
// it through its owner. Open files that implement this beside types::OpenFile
// can be passed to RunCommandAndOutputToFile / RunDetachedCommandAndOutputToFile.
class NativeFile {
 public:
  virtual ~NativeFile() = default;
  // The OS handle; null (0) once the file is closed. The runner duplicates it
  // and never closes it directly.
  virtual std::uintptr_t NativeHandle() const = 0;
  // Closes the file as FileSystem::Close would (a second close is an error).
  virtual Status CloseNative() = 0;
};

}  // namespace morvath::types

namespace morvath::types {

// The record of an ended process.
struct ProcessState {
  types::Pid Pid = 0;
  types::ExitCode ExitCode = 0;
  Duration UserTime{};
  Duration SystemTime{};

  bool Success() const { return ExitCode == 0; }
  // "exit status N", the text of the exit error.
  std::string ToString() const;
};

// A started process. Native keeps the implementation's handle alive; it is
// empty for a process that was released (detached) or made by a fake.
struct Process {
  types::Pid Pid = 0;
  std::shared_ptr<void> Native;
};

// One process run, prepared by the caller. Start/Wait/Run/Output fill the
// last three members; a Command is not reused after it has been started.
struct Command {
  std::string Path;                                // the program, used as the application name
  std::vector<std::string> Args;                   // program first
  std::optional<std::vector<std::string>> Env;     // NAME=value entries; nullopt: the agent's own
  std::string Dir;                                 // working folder; empty: the agent's current one
  std::optional<std::string> Stdin;                // text fed to standard input; nullopt: the null device
  std::shared_ptr<std::string> Stdout;             // receives standard output; null: the null device
  std::shared_ptr<std::string> Stderr;             // receives standard error; null: the null device

  std::optional<types::Process> Process;             // set by Start
  std::optional<types::ProcessState> ProcessState;   // set by Wait
  std::shared_ptr<void> Running;                   // the implementation's state between Start and Wait

  // A command for exactly `path` with Args = {path, args...}.
  static Command New(std::string path, std::vector<std::string> args = {});
};

// Both outputs of a run and its error.
struct RunOutput {
  std::string Stdout;
  std::string Stderr;
  MaybeError Err;
};

// Standard output of a run; present also when the run failed.
struct OutputResult {
  std::string Output;
  MaybeError Err;
};

// How a command line is written from the argument list.
enum class CommandLineRule {
  // Every argument by the Windows argument rule, which programs split their
  // command line by.
  kArguments,
  // The command interpreter reads what follows its /C switch by a rule of its
  // own: it takes off the first and the last double quote (unless a narrow
  // set of conditions holds) and reads ( ) & ^ ; , = and blanks outside
  // quotes as its own characters. So the words after /C, a program (a script) and its
  // arguments, are each written between double quotes, all of them inside
  // one pair more, the pair it takes off.
  kInterpreter,
};

// The kinds (%T names) of the two errors that carry a process state.
inline constexpr std::string_view kExitErrorKind = "*exec.ExitError";
inline constexpr std::string_view kExitErrorWrapperKind = "*cmd.ExitErrorWrapper";

// The error of a run whose process ended with a non-zero exit code: text
// "exit status N", kind kExitErrorKind, Error::ExitCode() gives N. A non-empty
// `stderrText` (the output of a run whose caller attached nothing to standard
// error) is kept and read back with ExitErrorStderr.
Error NewExitError(const ProcessState& state, std::string_view stderrText = {});
// The standard error text that an exit error carries ("" when none).
std::string ExitErrorStderr(const Error& exitError);

// ExitErrorWrapper: text errMsg, kind kExitErrorWrapperKind; when an exit
// error is embedded, its exit code is the wrapper's (Error::ExitCode()).
Error NewExitErrorWrapper(const MaybeError& exitError, std::string errMsg);

// The process state carried by an exit error or an ExitErrorWrapper (only the
// two top-level kinds count; a wrapping error does not).
Result<ProcessState> ErrorProcessState(const Error& err);
types::ExitCode ErrorExitCode(const Error& err);
bool IsProcessSuccessful(const std::optional<ProcessState>& state);
types::ExitCode ProcessExitCode(const std::optional<ProcessState>& state);

// n bytes from the cryptographic random source as 2n lower-case hex digits.
// A failing random source stops the process.
std::string CreateRandomString(size_t n);

class Runner {
 public:
  virtual ~Runner() = default;

  virtual Status EndPsSession() = 0;
  // The exit code carried by err (ErrorProcessState); -1 when there is none.
  virtual types::ExitCode ErrorExitCode(const Error& err) = 0;
  virtual Result<ProcessState> ErrorProcessState(const Error& err) = 0;
  // Ends the agent process at once (through morvath::common::process::Exit).
  [[noreturn]] virtual void Exit(types::ExitCode code) = 0;
  virtual Result<types::Process> FindProcess(types::Pid pid) = 0;
  virtual bool IsProcessSuccessful(const std::optional<ProcessState>& state) = 0;
  // Runs to completion, returning standard output (also with an error). When
  // the caller attached nothing to standard error, it is kept in the exit error.
  virtual OutputResult Output(Command& command) = 0;
  // 1 when no state is given.
  virtual types::ExitCode ProcessExitCode(const std::optional<ProcessState>& state) = 0;
  // Captures both outputs (replacing what the caller attached), untrimmed.
  virtual RunOutput Run(Command& command) = 0;
  // One PowerShell statement line in the persistent session; outputs untrimmed.
  virtual RunOutput RunCmdInPsSession(const std::string& command) = 0;
  // Runs `path` (a bare name is looked up on the search path) with `args`,
  // the agent's environment plus `extraEnv` (NAME=value, later names win),
  // outputs copied into the two files, which are closed afterwards. A
  // non-zero exit comes back as an ExitErrorWrapper carrying the code.
  virtual Status RunCommandAndOutputToFile(const std::string& path, const std::vector<std::string>& args,
                                           const std::vector<std::string>& extraEnv,
                                           const types::FileHandle& outputFile, const types::FileHandle& errorFile,
                                           CommandLineRule rule) = 0;
  // The same by the argument rule.
  Status RunCommandAndOutputToFile(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<std::string>& extraEnv, const types::FileHandle& outputFile,
                                   const types::FileHandle& errorFile) {
    return RunCommandAndOutputToFile(path, args, extraEnv, outputFile, errorFile, CommandLineRule::kArguments);
  }
  // Starts `path` (no search) with its outputs into the two files and lets it
  // go; the files stay open for the caller to close.
  virtual Result<types::Process> RunDetachedCommandAndOutputToFile(const std::string& path,
                                                                 const std::vector<std::string>& args,
                                                                 const std::vector<std::string>& extraEnv,
                                                                 const types::FileHandle& outputFile,
                                                                 const types::FileHandle& errorFile,
                                                                 CommandLineRule rule) = 0;
  // The same by the argument rule.
  Result<types::Process> RunDetachedCommandAndOutputToFile(const std::string& path, const std::vector<std::string>& args,
                                                           const std::vector<std::string>& extraEnv,
                                                           const types::FileHandle& outputFile,
                                                           const types::FileHandle& errorFile) {
    return RunDetachedCommandAndOutputToFile(path, args, extraEnv, outputFile, errorFile, CommandLineRule::kArguments);
  }
  // Runs exactly `path` with `args` and `input` on standard input; both
  // outputs trimmed of surrounding white space.
  virtual RunOutput RunInCli(const std::string& path, const std::vector<std::string>& args,
                             const std::string& input) = 0;
  virtual Status Start(Command& command) = 0;
  virtual Status StartPsSession() = 0;
  // Waits for a started command and the copying of its outputs; a non-zero
  // exit gives the exit error.
  virtual Status Wait(Command& command) = 0;
  virtual Result<ProcessState> WaitForProcessTermination(const types::Process& process) = 0;
  // Whether the process of a started command has ended, without waiting
  // (Wait then returns at once). Callers that bound a run poll this on their
  // Clock.
  virtual Result<bool> Exited(Command& command) = 0;
};

// Something started that can be waited for.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual Status Wait() = 0;
};

// A started Command, waited for through its runner (the TPM set-up slot).
class CommandWaiter final : public Waiter {
 public:
  CommandWaiter(Runner& runner, std::shared_ptr<Command> command)
      : runner_(runner), command_(std::move(command)) {}
  Status Wait() override { return runner_.Wait(*command_); }
  const std::shared_ptr<Command>& command() const { return command_; }

 private:
  Runner& runner_;
  std::shared_ptr<Command> command_;
};

}  // namespace morvath::types
