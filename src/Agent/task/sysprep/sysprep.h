// "sysprep": starts, as the administrator and without waiting, the agent's
// own `sysprep` command in a detached command interpreter, so that Sysprep
// runs only after the current boot run has ended.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::agent::task::sysprep {

class Sysprep : public Task {
 public:
  Sysprep() = default;
  Sysprep(bool shutdown, bool clean) : IsShutdownSpecified(shutdown), IsCleanSpecified(clean) {}

  // Pass -s (shut down after Sysprep) and -c (clean) to the command.
  bool IsShutdownSpecified = false;
  bool IsCleanSpecified = false;

  static constexpr auto Fields() {
    return std::tuple{Field{"IsShutdownSpecified", "shutdown", &Sysprep::IsShutdownSpecified},
                      Field{"IsCleanSpecified", "clean", &Sysprep::IsCleanSpecified}};
  }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeSysprep(const TaskInputs& inputs, Util& util);

// The interpreter's full path in double quotes, then /C and, inside double
// quotes, "(set Morvath_Execution_Mode=detached)&& " and the quoted agent
// program with sysprep --block=true [-s] [-c]. The parentheses end the value
// exactly at "detached". A path that the interpreter would change even
// inside quotes (one holding a double quote, a percent sign or a control
// character) is refused.
Result<std::string> constructSysprepCmd(bool shutdown, bool clean);

}  // namespace morvath::agent::task::sysprep
