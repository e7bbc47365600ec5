#include "Agent/shutdown/shutdown.h"

#include "Common/runner/real_runner.h"

namespace morvath::agent::shutdown {

Status StartDetachedProcess(types::Command& command) {
  // Only the start is wanted: the process outlives the command record.
  morvath::common::runner::RealRunner runner;
  return runner.Start(command);
}

}  // namespace morvath::agent::shutdown
