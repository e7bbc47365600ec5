// "setTpm": when the TPM is not owned yet, starts (without waiting) a
// PowerShell process that initialises it; the wait before
// "postReadyUserData" collects that process (tpm_setup.h).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"

namespace morvath::agent::task::tpm {

// Reads the TPM; when its auto-provisioning is not enabled it does nothing,
// otherwise it initialises it; any error ends the script quietly.
inline constexpr std::string_view kTpmScript = R"(
try {
    $tpm = Get-Tpm -ErrorAction stop;
    if ($tpm.AutoProvisioning -ne 'Enabled') {
        return
    };
    Initialize-Tpm -ErrorAction stop
} catch {
    return
}
)";

// The script as PowerShell gets it: every run of white space one blank, so
// one line with a blank at each end.
std::string TpmScriptLine();

// No inputs.
class Tpm : public Task {
 public:
  static constexpr auto Fields() { return std::tuple{}; }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeTpm(const TaskInputs& inputs, Util& util);

}  // namespace morvath::agent::task::tpm
