#include "Telemetry/rt/rt.h"

namespace morvath::telemetry::rt {

// The agent ships only as a 64-bit Windows program; the host build used for
// portable tests reports the same identity so the record does not depend on
// where a test runs.
std::string StandardRuntime::ArchName() { return "amd64"; }

std::string StandardRuntime::OsName() { return "windows"; }

}  // namespace morvath::telemetry::rt
