/*
 * Builds executeScript tasks from a YAML list and runs them. Initialization requires content,
 * runAs and frequency on every item but leaves the script type unchecked. Execute first settles
 * the effective run-as from the stored credentials, then logs the inputs. A detached once-task
 * found Running is taken as done. Otherwise it picks one of four run strategies from the type and
 * run-as and hands the script, its arguments and the stage to script::Run. An empty or unknown
 * type therefore fails only at run time, through getScriptRunStrategy.
 */
#include "Agent/task/executescript/executescript.h"

#include "Agent/script/dependencies/runtime.h"
#include "Agent/script/internal/strategycommon/admin/admin.h"
#include "Agent/script/internal/strategycommon/localsystem/localsystem.h"
#include "Agent/task/decode.h"
#include "Common/secret/secret.h"
#include "Dependencies/admin/credentials.h"
#include "Dependencies/util/util.h"
#include "Types/logger.h"

namespace morvath::agent::task::executescript {

// Decode errors are returned unchanged. An empty list is refused with the entry's position. Items
// are checked in order, and the first item missing a field fails the whole entry with that item's
// position. An item missing several fields reports content first, then runAs, then frequency.
Result<TaskList> InitializeExecuteScript(const TaskInputs& inputs, Util& /*util*/) {
  std::vector<ExecuteScript> items;
  if (auto st = DecodeInputs(inputs, items); !st) return Fail(st.error());
  if (items.empty()) return Fail(InputsError(inputs, "Expected required valid 'inputs' for executeScript task"));
  TaskList tasks;
  for (size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    if (item.Content.empty()) return Fail(InputsError(inputs, "Expected required field 'content' for executeScript task", i));
    if (item.RunAs.empty()) return Fail(InputsError(inputs, "Expected required field 'runAs' for executeScript task", i));
    if (item.Frequency.empty()) return Fail(InputsError(inputs, "Expected required field 'frequency' for executeScript task", i));
    tasks.push_back(std::make_shared<ExecuteScript>(std::move(item)));
  }
  return tasks;
}

// Comparisons are exact and case-sensitive, so "Batch" with "admin" is refused. The error shows
// runAs before type, the reverse of the parameter order.
Result<std::shared_ptr<script::RunStrategy>> getScriptRunStrategy(std::string_view type, std::string_view runAs) {
  namespace strategies = script::internal::strategycommon;
  if (type == PowerShell && runAs == LocalSystem) {
    return std::make_shared<script::powerShellLocalSystem>(strategies::localsystem::Run);
  }
  if (type == Batch && runAs == LocalSystem) return std::make_shared<script::batchLocalSystem>(strategies::localsystem::Run);
  if (type == PowerShell && runAs == Admin) return std::make_shared<script::powerShellAdmin>(strategies::admin::Run);
  if (type == Batch && runAs == Admin) return std::make_shared<script::batchAdmin>(strategies::admin::Run);
  return Fail(Errorf("Both runAs and type are required. Values: runAs='%s', type='%s'", runAs, type));
}

// The arguments and content parameters are unused, so script text and script arguments never reach
// the log. Only frequency, type, run-as and the detach mode are written.
void logTaskInputs(types::Logger& logger, const task::FrequencyInput& frequency, const ContentType& type,
                   const std::vector<std::string>& /*arguments*/, const std::string& /*content*/,
                   const UserType& runAs, bool detach) {
  logger.Infof("Frequency: %v", frequency);
  logger.Infof("Type: %v", type);
  logger.Infof("Run as: %v", runAs);
  if (detach) {
    logger.Info("Running as a detached process. Morvath v2 will not handle exit codes, such as 3010.");
  } else {
    logger.Info("Not running as a detached process.");
  }
}

Result<TaskStatus> ExecuteScript::Execute(Util& util, const TaskStatus& previous, const Stage& stage) {
  // util.Logger is dereferenced without a check, so Execute needs a logger to be set.
  types::Logger& logger = *util.Logger;
  logger.Info("Start script.");

  // The credentials live only in memory: after a restart they are empty
  // until the administrator-account task runs again.
  UserType runAs = RunAs;
  {
    // A user name and a password must both be non-empty to count as credentials. The password is
    // wiped right after this check, so only the flag outlives this block.
    auto [userName, password] = util.Creds->Get();
    const bool haveCredentials = !userName.empty() && !password.empty();
    ::morvath::common::secret::Wipe(password);
    if (!haveCredentials) {
      if (runAs == Admin) {
        logger.Warn("runAs admin requested but no administrator credentials are available; running as localSystem");
      }
      // Without credentials every task runs as localSystem. The warning is given only when admin
      // was requested.
      runAs = UserType(std::string(LocalSystem));
    }
  }

  // The effective run-as is logged, not the configured one: an admin task without credentials logs
  // "Run as: localSystem".
  logTaskInputs(logger, Frequency, Type, Arguments, Content, runAs, IsDetachedProcess);

  // A detached process's exit code is not handled. So a detached once-task that is still Running
  // after a restart is marked Success without running again. An attached task, or an always task,
  // runs again. The input lines above are still logged first.
  if (previous == TaskStatus::Running && Frequency.Known() == task::Frequency::Once && IsDetachedProcess) {
    logger.Info("Task rebooted due to non-3010 exit code command. executeScript task marked as success.");
    return TaskStatus::Success;
  }

  // The strategy is chosen from the effective run-as, so the admin strategies are used only when
  // credentials exist.
  auto strategy = getScriptRunStrategy(Type, runAs);
  if (!strategy) {
    return Fail(Errorf("failed to get script run strategy with type '%v' and RunAs '%v': %v", Type, runAs,
                       strategy.error()));
  }

  auto runtime = script::dependencies::Runtime::From(util);
  // The stage is reduced to whether Windows is already ready. In the tests, the logger's files are
  // closed for a run only when this is true.
  script::ScriptOutcome outcome = script::Run(runtime, **strategy, "UserScript", Content, IsDetachedProcess,
                                           morvath::common::config::IsStageAfterWindowsIsReady(stage), Arguments);
  // Only an outcome error becomes a failure. Otherwise the status stands: Running after exit code
  // 3010, or Failed without an error when the script wrote to standard error.
  if (outcome.Err) return Fail(Errorf("failed to run script: %v", *outcome.Err));
  return outcome.Status;
}

}  // namespace morvath::agent::task::executescript
