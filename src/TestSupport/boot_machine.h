// A machine on which every wait of the boot run passes at once: Windows setup
// complete, the primary network interface with a route metric, the metadata
// service reachable (FakeImds' default) and no TPM set-up process.
#pragma once

#include <memory>

#include "TestSupport/fake_util.h"

namespace morvath::testing {

class ReadyNicWmiProvider : public FakeWmiProvider {
 public:
  Result<uint32_t> GetPrimaryNic() override;
  Result<morvath::sys::wmi::AdapterConfiguration> GetPrimaryAdapterConfiguration() override;
};

// Puts such a machine into `f` (its Wmi becomes the returned provider).
std::shared_ptr<ReadyNicWmiProvider> MakeBootReady(FakeUtil& f);

}  // namespace morvath::testing
