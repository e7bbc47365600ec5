// The agent's version: the command `version` prints it and the console
// report writes it in its "Launch:" line. A constant of the build, in the
// bottom layers so that a task and a command read it alike.
#pragma once

#include <string>

#include "Common/scope/scoped_override.h"

namespace morvath::common::version {

// The version text of this build.
inline constexpr const char* kBuildVersion = "2.0.2046";

// The version text the process reports: this build's, unless a test gives
// another for a while (ScopedVersion).
std::string& VersionSlot();
const std::string& Version();
using ScopedVersion = morvath::common::scope::ScopedOverride<&VersionSlot>;

}  // namespace morvath::common::version
