/*
 * Starts the platform shutdown executable with a caller-given flag and a zero-second delay,
 * through a replaceable process-start function. A failure to start becomes an error that quotes
 * the full command line.
 */
#include "Agent/shutdown/shutdown.h"

#include <string>
#include <utility>
#include <vector>

#include "Common/config/paths.h"
#include "Types/format.h"

namespace morvath::agent::shutdown {
// A function-local static set once to StartDetachedProcess; another function can be assigned
// through the returned reference.
StartProcessFn& StartProcessSlot() {
  static StartProcessFn start = StartDetachedProcess;
  return start;
}

const StartProcessFn& StartProcess() { return StartProcessSlot(); }

Status shutdownImmediatelyHelper(std::string_view flag) {
  const std::string path = morvath::common::config::Paths().ShutdownExe;
  const std::vector<std::string> args = {std::string(flag), "-t", "0"};
  types::Command command = types::Command::New(path, args);
  if (auto started = StartProcess()(command); !started) {
    // Built only on failure, joining the path and arguments with single spaces.
    std::string line = path;
    for (const auto& a : args) line += " " + a;
    return Fail(Errorf("Error while running shutdown command: \"%s\": %s", line, started.error().Message() + ". "));
  }
  return Ok();
}


}  // namespace morvath::agent::shutdown
