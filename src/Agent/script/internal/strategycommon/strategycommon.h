// What the two ways of running a script share.
#pragma once

#include <string_view>

#include "Types/logger.h"

namespace morvath::agent::script::dependencies {
struct Runtime;
}

namespace morvath::agent::script::internal::strategycommon {

// Before a script the run waits for: lets go of the agent's files
// (Runtime::ReleaseFiles), so that the script may reset or generalise the
// agent. A failure is only logged, with `releaseFailure`, a format with one
// %v (the error line keeps the caller's location), and the script runs all
// the same. True when the files were released: RestoreFilesAfterScript then
// follows the script.
bool ReleaseFilesBeforeScript(morvath::agent::script::dependencies::Runtime& runtime,
                              types::logdetail::LocatedFormat releaseFailure);

// After a script the run waited for with the agent's files released: when
// the script reset the agent, the telemetry record is no longer rewritten
// and the log files stay closed; otherwise the log files are opened again.
// Failures are logged only: `disableFailure` is followed by the error's
// text, `reconnectFailure` is a format with one %v.
void RestoreFilesAfterScript(morvath::agent::script::dependencies::Runtime& runtime, std::string_view disableFailure,
                             std::string_view reconnectFailure);

}  // namespace morvath::agent::script::internal::strategycommon
