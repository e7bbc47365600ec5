// What the two ways of running a script share.
#pragma once

#include <string_view>

namespace morvath::agent::script::dependencies {
struct Runtime;
}

namespace morvath::agent::script::internal::strategycommon {

// After a script the run waited for with the agent's files released: when
// the script reset the agent, the telemetry record is no longer rewritten
// and the log files stay closed; otherwise the log files are opened again.
// Failures are logged only: `disableFailure` is followed by the error's
// text, `reconnectFailure` is a format with one %v.
void RestoreFilesAfterScript(morvath::agent::script::dependencies::Runtime& runtime, std::string_view disableFailure,
                             std::string_view reconnectFailure);

}  // namespace morvath::agent::script::internal::strategycommon
