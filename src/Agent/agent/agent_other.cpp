#include "Agent/agent/agent.h"

namespace morvath::agent::agent {

// Other systems end a faulting process with their own signal report.
void InstallHardwareFaultFilter(Util&) {}

}  // namespace morvath::agent::agent
