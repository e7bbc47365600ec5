#include "Agent/task/power_manager.h"

#include "Sys/power/power.h"

namespace morvath::agent::task {

namespace {

PowerManagerFactory& FactorySlot() {
  static PowerManagerFactory factory = [] { return std::make_shared<morvath::sys::power::Management>(); };
  return factory;
}

}  // namespace

std::shared_ptr<morvath::sys::power::Manager> NewTaskPowerManager() { return FactorySlot()(); }

ScopedPowerManagerFactory::ScopedPowerManagerFactory(PowerManagerFactory factory) : saved_(std::move(FactorySlot())) {
  FactorySlot() = std::move(factory);
}

ScopedPowerManagerFactory::~ScopedPowerManagerFactory() { FactorySlot() = std::move(saved_); }

}  // namespace morvath::agent::task
