/*
 * Builds executeProgram tasks from their inputs and runs each one. Initialization decodes a list
 * and refuses it when it is empty or when any item lacks path, runAs or frequency; otherwise it
 * makes one task per item. Execute writes the path and arguments into temp files for the task and
 * runs the program with output and errors sent to files. The reboot exit code becomes Running,
 * other failures are returned, and a clean run is Success.
 */
#include "Agent/task/executeprogram/executeprogram.h"

#include "Agent/common/common.h"
#include "Agent/script/script.h"
#include "Agent/task/decode.h"
#include "Dependencies/util/util.h"
#include "Types/filesystem.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::task::executeprogram {

Result<TaskList> InitializeExecuteProgram(const TaskInputs& inputs, Util& /*util*/) {
  std::vector<ExecuteProgram> items;
  if (auto st = DecodeInputs(inputs, items); !st) return Fail(st.error());
  if (items.empty()) return Fail(InputsError(inputs, "Expected required valid 'inputs' for executeProgram task"));
  TaskList tasks;
  for (size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    // The index lets the error point at the offending item. The first bad item rejects the whole
    // list.
    if (item.Path.empty()) return Fail(InputsError(inputs, "Expected required field 'path' for executeProgram task", i));
    if (item.RunAs.empty()) return Fail(InputsError(inputs, "Expected required field 'runAs' for executeProgram task", i));
    if (item.Frequency.empty()) return Fail(InputsError(inputs, "Expected required field 'frequency' for executeProgram task", i));
    tasks.push_back(std::make_shared<ExecuteProgram>(std::move(item)));
  }
  return tasks;
}

Result<TaskStatus> ExecuteProgram::Execute(Util& util, const TaskStatus& /*previous*/, const Stage& /*stage*/) {
  types::Logger& logger = *util.Logger;
  logger.Info("Start running program.");
  logger.Infof("Frequency is: %v", Frequency);

  morvath::agent::common::TempFiles files =
      morvath::agent::common::CreateTempFilesForTask(*util.File, logger, "Morvath", "ExecuteProgramInputs", "tmp",
                                     Sprintf("Path: %s\nArguments: %v", Path.str(), Arguments), "Program");
  if (files.Err) return Fail(*files.Err);

  logger.Infof("Path is: %v", Path);
  auto ran = util.Runner->RunCommandAndOutputToFile(Path.str(), Arguments, {}, files.OutputFile, files.ErrorFile);
  if (!ran) {
    // A run that fails only with the reboot exit code reports Running instead of an error.
    if (util.Runner->ErrorExitCode(ran.error()) == script::kRebootExitCode) {
      logger.Infof("Getting reboot signal exit code: %v", script::kRebootExitCode);
      return TaskStatus::Running;
    }
    return Fail(ran.error());
  }
  logger.Info("Program ran successfully.");
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::executeprogram
