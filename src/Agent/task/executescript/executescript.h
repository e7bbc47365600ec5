// The task "executeScript": runs a PowerShell or batch script from the
// configuration or the user data, as the configured administrator or as the
// agent itself, awaited or detached.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Agent/script/script.h"
#include "Agent/task/inputs.h"
#include "Agent/task/task.h"

namespace morvath::agent::task::executescript {

// One item of the task's inputs, and the task made from it.
class ExecuteScript : public Task {
 public:
  task::FrequencyInput Frequency;
  ContentType Type;                    // checked when the task runs
  std::vector<std::string> Arguments;  // PowerShell's own; ignored for batch
  std::string Content;
  UserType RunAs;
  bool IsDetachedProcess = false;

  static constexpr auto Fields() {
    return std::tuple{morvath::Field{"Frequency", "frequency", &ExecuteScript::Frequency},
                      morvath::Field{"Type", "type", &ExecuteScript::Type},
                      morvath::Field{"Arguments", "arguments", &ExecuteScript::Arguments},
                      morvath::Field{"Content", "content", &ExecuteScript::Content},
                      morvath::Field{"RunAs", "runAs", &ExecuteScript::RunAs},
                      morvath::Field{"IsDetachedProcess", "detach", &ExecuteScript::IsDetachedProcess}};
  }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
  std::optional<task::Frequency> InputFrequency() const override { return Frequency.Known(); }
};

// One task per item of the YAML list, in order. A missing type is not an
// error here: such a task fails when it runs.
Result<TaskList> InitializeExecuteScript(const TaskInputs& inputs, Util& util);

// The strategy of a script type and run-as: "Both runAs and type are
// required. Values: runAs='%s', type='%s'" for any other pair.
Result<std::shared_ptr<script::RunStrategy>> getScriptRunStrategy(std::string_view type, std::string_view runAs);

// The input lines of a script task; the arguments and the content are never
// logged.
void logTaskInputs(types::Logger& logger, const task::FrequencyInput& frequency, const ContentType& type,
                   const std::vector<std::string>& arguments, const std::string& content, const UserType& runAs,
                   bool detach);

}  // namespace morvath::agent::task::executescript
