// The `collect-logs` command: every file under the agent's log folder in one
// ZIP archive. Logs to the standard streams only (the log files are what it
// collects).
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"
#include "Types/clock.h"
#include "Types/error.h"

namespace morvath::agent::cli::collectlogs {

// The default of --output, computed when the command tree is built (at every
// start, whatever command runs): the working folder, a backslash, the local
// time and "-logs.zip". Ends the process through Assert when the working
// folder cannot be determined.
std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// A local time and its offset east of UTC.
struct LocalTime {
  std::tm Fields{};
  int OffsetSeconds = 0;
};
// The local time of `now` on this machine.
LocalTime ToLocalTime(TimePoint now);

// "<folder>\2024-03-05T14-07-09+01-00-logs.zip": "Z" for a zero offset, else
// the sign and the offset's whole hours in two digits; the offset's minutes
// are never written (always "-00").
std::string DefaultOutputPath(const std::string& workingFolder, const LocalTime& local);

// The process's working folder.
Result<std::string> WorkingFolder();

// The command's work: the files under the log folder zipped into `output`,
// then "Zipped Log file created in path:<output>" (no line feed). A failure
// ends the process through Assert.
void runCmd(morvath::dependencies::util::Util& util, const std::string& output);

}  // namespace morvath::agent::cli::collectlogs
