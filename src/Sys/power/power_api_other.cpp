// Off Windows there are no power schemes: the manager still builds (portable
// code makes one), and every call through it fails.

#include "Sys/power/power.h"

#include "Common/syserror/syserror.h"

namespace morvath::sys::power {

namespace {

// The single code every scheme and value call returns here. Management turns it into a failure
// through PowerError, so no power setting is ever read or written.
constexpr uint32_t kNotSupported = morvath::common::syserror::kErrorNotSupported;

class UnsupportedPowerApi final : public PowerApi {
 public:
  // With this code, ListSchemes fails at index 0, so writes and button reads stop before any other
  // call.
  uint32_t EnumerateScheme(uint32_t, morvath::common::binary::Guid&) override { return kNotSupported; }
  uint32_t ReadACValueIndex(const morvath::common::binary::Guid&, const morvath::common::binary::Guid&, const morvath::common::binary::Guid&, PowerIndexValue&) override {
    return kNotSupported;
  }
  uint32_t ReadDCValueIndex(const morvath::common::binary::Guid&, const morvath::common::binary::Guid&, const morvath::common::binary::Guid&, PowerIndexValue&) override {
    return kNotSupported;
  }
  uint32_t WriteACValueIndex(const morvath::common::binary::Guid&, const morvath::common::binary::Guid&, const morvath::common::binary::Guid&, PowerIndexValue) override {
    return kNotSupported;
  }
  uint32_t WriteDCValueIndex(const morvath::common::binary::Guid&, const morvath::common::binary::Guid&, const morvath::common::binary::Guid&, PowerIndexValue) override {
    return kNotSupported;
  }
  uint32_t GetActiveScheme(morvath::common::binary::Guid&) override { return kNotSupported; }
  uint32_t SetActiveScheme(const morvath::common::binary::Guid&) override { return kNotSupported; }
  // Capability, hibernation-support and hibernation-enabled queries all fail through this call.
  Result<SystemPowerCapabilities> GetPwrCapabilities() override { return Fail(PowerError(kNotSupported)); }
  // Reports the file as not opened, without an error.
  OpenCloseResult OpenAndClose(const std::string&) override { return {}; }
  Result<int64_t> FileSize(const std::string&) override { return Fail(PowerError(kNotSupported)); }
  // No environment is consulted, so the system drive is always empty text.
  std::string GetEnv(const std::string&) override { return ""; }
};

}  // namespace

// The code is turned into an error by the portable system-error helper.
Error PowerError(uint32_t code) { return morvath::common::syserror::StandardError(code); }

// Hands out a fresh, stateless object each time; callers may share it freely.
std::shared_ptr<PowerApi> NewSystemPowerApi() { return std::make_shared<UnsupportedPowerApi>(); }

}  // namespace morvath::sys::power
