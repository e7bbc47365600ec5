// The fixed path table of a test machine, for config::ScopedPaths.
#pragma once

#include <map>
#include <string>

#include "Common/config/paths.h"

namespace morvath::testing {

// The table computed from LocalAppData C:\Users\Administrator\AppData\Local,
// ProgramFiles C:\Program Files, ProgramData C:\ProgramData, SystemDrive C:
// and SystemRoot C:\Windows, each replaced by `variables` where named there
// (an empty value reads as unset).
morvath::common::config::PathValues TestPaths(const std::map<std::string, std::string>& variables = {});

}  // namespace morvath::testing
