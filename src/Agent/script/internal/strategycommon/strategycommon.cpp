/*
 * Two helpers bracket a script the run waits for: the agent's files are released before it, then
 * afterwards either reopened or, if the state file shows the agent was reset, telemetry file
 * logging is stopped. Failures are logged, never returned.
 */
#include "Agent/script/internal/strategycommon/strategycommon.h"

#include "Agent/script/dependencies/runtime.h"
#include "Agent/state/state.h"
#include "Telemetry/telemetry.h"
#include "Types/logger.h"

namespace morvath::agent::script::internal::strategycommon {

bool ReleaseFilesBeforeScript(morvath::agent::script::dependencies::Runtime& runtime,
                              types::logdetail::LocatedFormat releaseFailure) {
  if (auto st = runtime.ReleaseFiles(); !st) {
    runtime.Logger.Errorf(releaseFailure, st.error());
    return false;
  }
  return true;
}

void RestoreFilesAfterScript(morvath::agent::script::dependencies::Runtime& runtime, std::string_view disableFailure,
                             std::string_view reconnectFailure) {
  // After a reset the log files stay closed, so reconnecting is skipped.
  if (state::CurrentStateFile().IsAgentReset()) {
    if (auto st = telemetry::DisableLogToFile(); !st) runtime.Logger.Error(disableFailure, st.error().Message());
    return;
  }
  if (auto st = runtime.ReconnectFiles(); !st) runtime.Logger.Errorf(reconnectFailure, st.error());
}

}  // namespace morvath::agent::script::internal::strategycommon
