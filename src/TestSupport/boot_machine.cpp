#include "TestSupport/boot_machine.h"

#include "Agent/stage/boot_waits.h"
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
  f.reg->SetString(std::string(morvath::agent::stage::kSetupStateKey), std::string(morvath::agent::stage::kImageStateValue),
                   std::string(morvath::agent::stage::kImageStateComplete));
  return wmi;
}

}  // namespace morvath::testing
