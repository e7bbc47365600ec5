// A scriptable command runner for tests: it records every call with its
// program and arguments, and answers each run with a configured response:
// first the queued ones in order, then the one set for the program (matched
// by full path or by file name, without regard to case), then the default.
// The PowerShell session has its own queue. FindProcess, StartPsSession (also
// the session start of a first RunCmdInPsSession) and EndPsSession (of an open
// session) take scripted failures through CallRecorder. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/call_recorder.h"
#include "Types/filesystem.h"
#include "Types/runner.h"

namespace morvath::testing {

class FakeRunner : public types::Runner, private CallRecorder {
 public:
  struct Call {
    std::string Op{};                        // the Runner operation, e.g. "Output"
    std::string Path{};                      // program path (empty for session calls)
    std::vector<std::string> Args{};         // program first, as the process would get them
    std::vector<std::string> Env{};          // the command's environment or the extra entries
    std::optional<std::string> Stdin{};      // text given on standard input
    std::string PsCommand{};                 // RunCmdInPsSession's command
    types::Pid Pid = 0;                      // FindProcess/WaitForProcessTermination
    types::CommandLineRule Rule = types::CommandLineRule::kArguments;  // how the line would be written
  };

  struct Response {
    std::string Stdout{};
    std::string Stderr{};
    types::ExitCode ExitCode = 0;
    MaybeError StartError{};  // the program cannot be started (or the session command fails)
    types::Pid Pid = 4242;
    // How many Exited calls answer "still running" before the process ends
    // of a started command; -1: it never ends.
    int PollsBeforeExit = 0;
    // What the program does to the machine, run when the response is used
    // (an installer writing its registry values).
    std::function<void()> Effect{};
  };

  // With a file system, RunCommandAndOutputToFile writes the response's
  // outputs into the two files through it and closes them, as the real one.
  explicit FakeRunner(types::FileSystem* files = nullptr) : files_(files) {}

  void Enqueue(Response r);
  void OnProgram(const std::string& program, Response r);
  void SetDefault(Response r);
  // Answers of RunCmdInPsSession, in order (default: empty outputs).
  void EnqueuePs(Response r);
  using CallRecorder::FailNext;
  using CallRecorder::FailOperation;
  using CallRecorder::FailOperationOn;
  // The exit code WaitForProcessTermination reports for a process id (default 0).
  void SetProcessExitCode(types::Pid pid, types::ExitCode code);

  std::vector<Call> Calls() const;
  // The calls of one operation only.
  std::vector<Call> CallsOf(const std::string& op) const;
  int PsSessionsStarted() const;
  bool HasPsSession() const;
  std::vector<types::ExitCode> Exits() const;

  Status EndPsSession() override;
  types::ExitCode ErrorExitCode(const Error& err) override { return types::ErrorExitCode(err); }
  Result<types::ProcessState> ErrorProcessState(const Error& err) override { return types::ErrorProcessState(err); }
  // Recorded, then morvath::common::process::Exit (tests install throwing stop hooks).
  [[noreturn]] void Exit(types::ExitCode code) override;
  Result<types::Process> FindProcess(types::Pid pid) override;
  bool IsProcessSuccessful(const std::optional<types::ProcessState>& s) override { return types::IsProcessSuccessful(s); }
  types::OutputResult Output(types::Command& command) override;
  types::ExitCode ProcessExitCode(const std::optional<types::ProcessState>& s) override { return types::ProcessExitCode(s); }
  types::RunOutput Run(types::Command& command) override;
  types::RunOutput RunCmdInPsSession(const std::string& command) override;
  using types::Runner::RunCommandAndOutputToFile;
  Status RunCommandAndOutputToFile(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<std::string>& extraEnv, const types::FileHandle& outputFile,
                                   const types::FileHandle& errorFile, types::CommandLineRule rule) override;
  using types::Runner::RunDetachedCommandAndOutputToFile;
  Result<types::Process> RunDetachedCommandAndOutputToFile(const std::string& path,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::string>& extraEnv,
                                                         const types::FileHandle& outputFile,
                                                         const types::FileHandle& errorFile,
                                                         types::CommandLineRule rule) override;
  types::RunOutput RunInCli(const std::string& path, const std::vector<std::string>& args,
                          const std::string& input) override;
  Status Start(types::Command& command) override;
  Status StartPsSession() override;
  Status Wait(types::Command& command) override;
  Result<types::ProcessState> WaitForProcessTermination(const types::Process& process) override;
  Result<bool> Exited(types::Command& command) override;

 private:
  Response Next(const std::string& path);
  Response Pick(const std::string& path);
  void Log(Call c);
  Status StartPsSessionLocked();

  types::FileSystem* files_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<Response> queue_;
  std::map<std::string, Response> byProgram_;
  Response default_;
  std::deque<Response> psQueue_;
  std::map<types::Pid, types::ExitCode> exitCodes_;
  bool psSession_ = false;
  int psStarted_ = 0;
  std::vector<types::ExitCode> exits_;
};

// A run's answer as the fake runner gives it: standard output, standard
// error and exit code (the other fields set by name where a test needs them).
inline FakeRunner::Response Answer(std::string out, std::string err = "", types::ExitCode code = 0) {
  FakeRunner::Response r;
  r.Stdout = std::move(out);
  r.Stderr = std::move(err);
  r.ExitCode = code;
  return r;
}

}  // namespace morvath::testing
