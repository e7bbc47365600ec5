#include "Agent/agent/agent.h"

namespace morvath::agent::agent {

// Other systems end a faulting process with their own signal report.
void InstallHardwareFaultFilter(Util&) {}
void RemoveHardwareFaultFilter() {}

}  // namespace morvath::agent::agent
