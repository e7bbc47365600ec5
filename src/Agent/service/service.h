// What state the agent is in, for the command line: the `status` command's
// answer (a code from the service's state and the two state files), and the
// check that keeps `reset` and `sysprep` from touching the state files while
// a boot run is still going on.
//
// The decision takes its service manager, status reader, file system, clock
// and output stream as arguments, so that tests drive every combination;
// CheckStatus binds it to the production ones.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "Types/clock.h"
#include "Types/error.h"
#include "Types/filesystem.h"

namespace morvath::sys::svcmgr {
class Provider;
}
namespace morvath::common::status {
class Provider;
}

namespace morvath::agent::service {

// The agent's Windows service, the same key name for every query.
inline constexpr std::string_view kServiceName = "Talvern Morvath";
// How often a blocking check looks again; there is no overall limit.
inline constexpr Duration kPollInterval = std::chrono::seconds(5);

// The status codes (and the `status` command's exit codes).
inline constexpr int kRanSuccessfully = 0;
inline constexpr int kRanAndFailed = 1;
inline constexpr int kStillRunning = 2;
inline constexpr int kUnknownState = 3;
inline constexpr int kServiceError = 4;
inline constexpr int kAgentStopped = 5;

// Whether "Morvath_Execution_Mode" says that the boot run is waiting for this
// process: its value, with surrounding blanks and tabs removed (older scripts
// may set "attached " through `set`), is exactly "attached".
bool IsAttachedExecutionMode();

// The status code of the agent. Refuses first, through Assert (standard error,
// exit code 1, nothing queried), a blocking check under the "attached" mode:
// the service cannot stop before this command ends. Otherwise
// checkStatusInjectable with the production parts, writing on standard output.
int CheckStatus(const std::string& commandName, bool block);

// The whole decision: with block, waits until the service is stopped and
// "state.json" is gone, then decides from a fresh query. Writes the line of
// the code (and the waiting lines) on `out`.
int checkStatusInjectable(morvath::sys::svcmgr::Provider& services, morvath::common::status::Provider& reader,
                          types::FileSystem& files, bool block, Duration pollInterval, Clock& clock,
                          std::ostream& out);

// (command name, block) -> status code; production: CheckStatus.
using StatusCheck = std::function<int(const std::string& commandName, bool block)>;
// (condition, message): ends the process unless the condition holds;
// production: morvath::agent::common::Assert.
using AssertFunc = std::function<void(bool condition, std::string_view message)>;

// Ends the process (through assert) unless the agent is not running: codes 0,
// 1 and 5 return, every other code asserts with the refusal message.
void assertIsStoppedInjectable(const std::string& commandName, bool block, const StatusCheck& statusCheck,
                               const AssertFunc& assert);

// True exactly when "state.json" does not exist; a file that exists or cannot
// be tested counts as a run in progress.
bool isAgentWorkCompleted(types::FileSystem& files);

// Waits until the service is stopped, a waiting line every 5 seconds; the
// error of a failed query ends the wait.
MaybeError waitToStop(morvath::sys::svcmgr::Provider& services, Clock& clock, std::ostream& out);

// "service is <text>...checking again in '<seconds, six decimals>' seconds",
// then a sleep of the interval.
void wait(std::string_view text, Duration interval, Clock& clock, std::ostream& out);

// The refusal texts (each ends with a line feed, to which Assert adds its own).
std::string DeadlockMessage(std::string_view commandName);
std::string NotStoppedMessage(std::string_view commandName);

}  // namespace morvath::agent::service
