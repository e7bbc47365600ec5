#include "TestSupport/boot_machine.h"

#include "Agent/task/boot_waits.h"
#include "Agent/task/tpm_setup.h"

namespace morvath::testing {

Result<uint32_t> ReadyNicWmiProvider::GetPrimaryNic() { return 7u; }

Result<morvath::sys::wmi::AdapterConfiguration> ReadyNicWmiProvider::GetPrimaryAdapterConfiguration() {
  morvath::sys::wmi::AdapterConfiguration c;
  c.Metric = 5;
  return c;
}

std::shared_ptr<ReadyNicWmiProvider> MakeBootReady(FakeUtil& f) {
  auto wmi = std::make_shared<ReadyNicWmiProvider>();
  f.util.Wmi = wmi;
  f.reg->SetString(std::string(morvath::agent::task::kSetupStateKey), std::string(morvath::agent::task::kImageStateValue),
                   std::string(morvath::agent::task::kImageStateComplete));
  morvath::agent::task::ClearTpmSetupProcess();
  return wmi;
}

}  // namespace morvath::testing
