/*
 * Keeps the process-wide power manager factory in a function-local static defaulting to the system
 * manager; each new-manager call invokes the current factory.
 */
#include "Agent/task/power_manager.h"

#include "Sys/power/power.h"

namespace morvath::agent::task {

PowerManagerFactory& PowerManagerFactorySlot() {
  static PowerManagerFactory factory = [] { return std::make_shared<morvath::sys::power::Management>(); };
  return factory;
}

std::shared_ptr<morvath::sys::power::Manager> NewTaskPowerManager() { return PowerManagerFactorySlot()(); }

}  // namespace morvath::agent::task
