// The production command runner. Everything is stateless except the one
// persistent PowerShell session, which commands share one after the other.
#pragma once

#include <chrono>
#include <memory>

#include "Types/runner.h"

namespace morvath::cmd {

struct PsSession;  // the running PowerShell process and its three pipes

// How long a session command may take before its end markers must have
// arrived. Commands sent to the session are short; a session that does not
// answer within this bound is taken as broken and ended, so it cannot hang
// the agent.
inline constexpr Duration kPsSessionTimeout = std::chrono::minutes(10);

class RealRunner final : public Runner {
 public:
  explicit RealRunner(Duration psSessionTimeout = kPsSessionTimeout);
  ~RealRunner() override;
  RealRunner(const RealRunner&) = delete;
  RealRunner& operator=(const RealRunner&) = delete;

  Status EndPsSession() override;
  types::ExitCode ErrorExitCode(const Error& err) override;
  Result<ProcessState> ErrorProcessState(const Error& err) override;
  [[noreturn]] void Exit(types::ExitCode code) override;
  Result<cmd::Process> FindProcess(types::Pid pid) override;
  bool IsProcessSuccessful(const std::optional<ProcessState>& state) override;
  OutputResult Output(Command& command) override;
  types::ExitCode ProcessExitCode(const std::optional<ProcessState>& state) override;
  RunOutput Run(Command& command) override;
  RunOutput RunCmdInPsSession(const std::string& command) override;
  Status RunCommandAndOutputToFile(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<std::string>& extraEnv, const types::FileHandle& outputFile,
                                   const types::FileHandle& errorFile) override;
  Result<cmd::Process> RunDetachedCommandAndOutputToFile(const std::string& path,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::string>& extraEnv,
                                                         const types::FileHandle& outputFile,
                                                         const types::FileHandle& errorFile) override;
  RunOutput RunInCli(const std::string& path, const std::vector<std::string>& args, const std::string& input) override;
  Status Start(Command& command) override;
  Status StartPsSession() override;
  Status Wait(Command& command) override;
  Result<ProcessState> WaitForProcessTermination(const cmd::Process& process) override;

  // Whether a PowerShell session is running (for tests).
  bool HasPsSession() const { return psSession_ != nullptr; }

 private:
  std::unique_ptr<PsSession> psSession_;
  Duration psSessionTimeout_;
};

// Leading and trailing white space removed (as RunInCli returns its outputs).
std::string TrimSpace(std::string_view s);

}  // namespace morvath::cmd
