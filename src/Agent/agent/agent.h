// The boot run: announces itself, opens the telemetry record and the event
// log, makes the agent's folders, waits for the serial console, hands over to
// the stage engine and decides how the process ends: 0 when the engine
// returns, 1 on an abort or a failed serial-port wait, 2 after a fault.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::dependencies::util {
struct Util;
}
namespace morvath::types {
class AclManager;
class FileSystem;
}  // namespace morvath::types

namespace morvath::agent::agent {

using morvath::dependencies::util::Util;

// The service, its custom event log and the log's source.
inline constexpr std::string_view kServiceName = "Talvern Morvath";
inline constexpr std::string_view kAbortDetail = "See instance logs for detail";
// Users may read and run what the data folder holds, never write to it.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr std::string_view kUsersSid = "S-1-5-32-545";

// Ends the process with a code. Production: morvath::common::process::Exit.
// A replacement used by a test returns, and Run then returns too.
using ExitFn = std::function<void(int code)>;

// The boot run. Returns when every stage is done, a restart was started or a
// script reset the agent (the process then ends with 0); otherwise ends the
// process through `exit`.
void Run(Util& util, const ExitFn& exit);

// Creates the program, data, configuration, log, state and tools folders in
// that order, each with its missing parents; stops at the first failure.
Status CreateAllFolder(types::FileSystem& fs);

// Gives the data folder a protected access list: the local system account and
// Administrators full control, Users read and execute; the configuration and
// state folders (a password may wait there for its first use) nothing for Users.
Status ProtectDataFolder(types::AclManager& acl);

// "Message: Error Morvath service is stopping. <detail>" on the console and as
// error event 3, then exit code 1 with no closing steps.
void abortExecution(Util& util, std::string_view detail, const ExitFn& exit);

// Writes the telemetry lines on a console port located anew, unless the
// stage engine wrote them already.
Status finalizeTelemetry(Util& util);

// "Agent memory: <KB>KB": the growth of the allocated bytes since the start.
void BenchmarkAgent(int64_t heapAtStart, Util& util);

// Where the fault in flight arose, when it says so.
std::optional<std::source_location> findPrePanicFrame(const std::exception_ptr& fault);

// Hardware faults (an access violation) during the run: one line "Fatal
// error from agent: ..." through the logger and exit code 2 at once; no
// telemetry runs in a damaged process. Windows only; elsewhere nothing.
// Run installs it for its own duration.
void InstallHardwareFaultFilter(Util& util);
// Puts back the filter that was there before.
void RemoveHardwareFaultFilter();

}  // namespace morvath::agent::agent
