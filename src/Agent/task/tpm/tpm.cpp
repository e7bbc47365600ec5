/*
 * Builds the setTpm task, which takes no inputs, and runs it. The run asks WMI whether the TPM is
 * already owned. Only when it is not does it start a PowerShell process carrying the collapsed
 * script, and it leaves that process in the TPM set-up slot for a later wait.
 */
#include "Agent/task/tpm/tpm.h"

#include <memory>

#include "Agent/task/decode.h"
#include "Agent/task/tpm_setup.h"
#include "Common/config/paths.h"
#include "Dependencies/util/util.h"
#include "Sys/wmi/provider.h"
#include "Types/runner.h"

namespace morvath::agent::task::tpm {

// Each run of the six C white-space characters becomes one blank, so the raw string's opening and
// closing newlines leave a blank at each end.
std::string TpmScriptLine() {
  std::string line;
  bool blank = false;
  for (char c : kTpmScript) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  if (blank) line += ' ';
  return line;
}

Result<TaskList> InitializeTpm(const TaskInputs& inputs, Util&) {
  auto task = std::make_shared<Tpm>();
  if (auto st = DecodeInputs(inputs, *task); !st) return Fail(st.error());
  return TaskList{task};
}

Result<TaskStatus> Tpm::Execute(Util& util, const TaskStatus&, const Stage&) {
  auto owned = util.Wmi->GetTpmOwnershipIniStatus();
  if (!owned) return Fail(Errorf("Failed to query Win32_Tpm: %w", owned.error()));
  // An owned TPM needs nothing: success without starting a process.
  if (*owned) return TaskStatus::Success;

  auto command = std::make_shared<types::Command>(
      types::Command::New(morvath::common::config::Paths().PowerShellExe, {TpmScriptLine()}));
  // The slot takes the process only once it has started.
  if (auto s = StartTpmSetupProcess(*util.Runner, command); !s)
    return Fail(Errorf("Failed to run TPM task: %w", s.error()));
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::tpm
