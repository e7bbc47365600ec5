// "enableJumboFrames": turns on jumbo frames on every physical network
// adapter through a PowerShell script fed on standard input.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"

namespace morvath::agent::task::jumboframes {

// PowerShell reads the script from standard input.
inline constexpr std::string_view kPowerShellArgs[] = {"-NonInteractive", "-NoProfile", "-File", "-"};

// No inputs.
struct JumboFramesInputs {
  static constexpr auto Fields() { return std::tuple{}; }
};

class JumboFrames : public Task {
 public:
  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeJumboFrames(const TaskInputs& inputs, Util& util);

// The script, with `netshPath` as the program of the last way. Each adapter
// is tried with "*JumboPacket" 9015, "*JumboPacket" 9014, "MTU" 9001 and
// finally netsh's subinterface MTU; an adapter that refuses all four adds
// its error text, and the script ends writing them on standard error with
// exit code 1, otherwise with 0.
std::string JumboFramesScript(std::string_view netshPath);

}  // namespace morvath::agent::task::jumboframes
