// The power manager that "setHibernation" and "setMonitorOn" make for
// themselves at every run, instead of the one in Util: each run starts from
// the power schemes as they are then. Process-wide factory; production code
// never replaces it, tests do (ScopedPowerManagerFactory) so that no test
// touches the machine's power settings.
#pragma once

#include <functional>
#include <memory>

#include "Common/scope/scoped_override.h"

namespace morvath::sys::power {
class Manager;
}

namespace morvath::agent::task {

using PowerManagerFactory = std::function<std::shared_ptr<morvath::sys::power::Manager>()>;

// A new manager from the current factory (the production one by default).
std::shared_ptr<morvath::sys::power::Manager> NewTaskPowerManager();

PowerManagerFactory& PowerManagerFactorySlot();
using ScopedPowerManagerFactory = morvath::common::scope::ScopedOverride<&PowerManagerFactorySlot>;

}  // namespace morvath::agent::task
