// The task "executeProgram": runs a program of the owner's choosing as the
// agent itself and waits for it; exit code 3010 asks for a restart.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Agent/task/inputs.h"
#include "Agent/task/task.h"

namespace morvath::agent::task::executeprogram {

// One item of the task's inputs, and the task made from it.
class ExecuteProgram : public Task {
 public:
  task::FrequencyInput Frequency;
  task::Path Path;                     // %NAME% expanded when decoded
  std::vector<std::string> Arguments;  // each one argument of the process, as written
  UserTypeLocalSystem RunAs;

  static constexpr auto Fields() {
    return std::tuple{morvath::Field{"Frequency", "frequency", &ExecuteProgram::Frequency},
                      morvath::Field{"Path", "path", &ExecuteProgram::Path},
                      morvath::Field{"Arguments", "arguments", &ExecuteProgram::Arguments},
                      morvath::Field{"RunAs", "runAs", &ExecuteProgram::RunAs}};
  }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
  std::optional<task::Frequency> InputFrequency() const override { return Frequency.Known(); }
};

// One task per item of the YAML list, in order.
Result<TaskList> InitializeExecuteProgram(const TaskInputs& inputs, Util& util);

}  // namespace morvath::agent::task::executeprogram
