// Short names for the types that the engine and every task spell in their
// declarations.
#pragma once

#include "Common/config/paths.h"
#include "Common/states/states.h"

namespace morvath::dependencies::util {
struct Util;
}

namespace morvath::agent {

// The dependency record every task and command receives.
using Util = morvath::dependencies::util::Util;
// What a task or a stage has come to (text only where it is stored or shown).
using TaskStatus = morvath::common::states::TaskStatus;
// One of the six stages (text only where it is read, stored or shown).
using Stage = morvath::common::config::Stage;

}  // namespace morvath::agent
