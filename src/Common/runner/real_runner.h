// The production command runner. Everything is stateless except the one
// persistent PowerShell session, which commands share one after the other.
#pragma once

#include <chrono>
#include <memory>

#include "Types/runner.h"

namespace morvath::common::runner {

struct PsSession;  // the running PowerShell process and its three pipes

// How long a session command may take before its end markers must have
// arrived. Commands sent to the session are short; a session that does not
// answer within this bound is taken as broken and ended, so it cannot hang
// the agent.
inline constexpr Duration kPsSessionTimeout = std::chrono::minutes(10);

class RealRunner final : public types::Runner {
 public:
  explicit RealRunner(Duration psSessionTimeout = kPsSessionTimeout);
  ~RealRunner() override;
  RealRunner(const RealRunner&) = delete;
  RealRunner& operator=(const RealRunner&) = delete;

  Status EndPsSession() override;
  types::ExitCode ErrorExitCode(const Error& err) override;
  Result<types::ProcessState> ErrorProcessState(const Error& err) override;
  [[noreturn]] void Exit(types::ExitCode code) override;
  Result<types::Process> FindProcess(types::Pid pid) override;
  bool IsProcessSuccessful(const std::optional<types::ProcessState>& state) override;
  types::OutputResult Output(types::Command& command) override;
  types::ExitCode ProcessExitCode(const std::optional<types::ProcessState>& state) override;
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
  types::RunOutput RunInCli(const std::string& path, const std::vector<std::string>& args, const std::string& input) override;
  Status Start(types::Command& command) override;
  Status StartPsSession() override;
  Status Wait(types::Command& command) override;
  Result<types::ProcessState> WaitForProcessTermination(const types::Process& process) override;
  Result<bool> Exited(types::Command& command) override;

  // Whether a PowerShell session is running (for tests).
  bool HasPsSession() const { return psSession_ != nullptr; }

 private:
  // Start, with standard output left to Wait, which reads it on the calling
  // thread: Run and Output wait at once, and under Wine every thread costs
  // the clearing of a megabyte of stack.
  Status StartWaitingCaller(types::Command& command, bool stdoutInWait);
  std::unique_ptr<PsSession> psSession_;
  Duration psSessionTimeout_;
};

// Leading and trailing white space removed (as RunInCli returns its outputs).
std::string TrimSpace(std::string_view s);

}  // namespace morvath::common::runner
