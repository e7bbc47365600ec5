// Off Windows there are no power schemes: the manager still builds (portable
// code makes one), and every call through it fails.
#ifndef _WIN32

#include "Sys/power/power.h"

#include "Common/syserror/syserror.h"

namespace morvath::power {

namespace {

// Every power-profile call answers with the system's not-supported code, which Management turns
// into a PowerError failure.
constexpr uint32_t kNotSupported = common::syserror::kErrorNotSupported;

class UnsupportedPowerApi final : public PowerApi {
 public:
  uint32_t EnumerateScheme(uint32_t, common::Guid&) override { return kNotSupported; }
  uint32_t ReadACValueIndex(const common::Guid&, const common::Guid&, const common::Guid&, PowerIndexValue&) override {
    return kNotSupported;
  }
  uint32_t ReadDCValueIndex(const common::Guid&, const common::Guid&, const common::Guid&, PowerIndexValue&) override {
    return kNotSupported;
  }
  uint32_t WriteACValueIndex(const common::Guid&, const common::Guid&, const common::Guid&, PowerIndexValue) override {
    return kNotSupported;
  }
  uint32_t WriteDCValueIndex(const common::Guid&, const common::Guid&, const common::Guid&, PowerIndexValue) override {
    return kNotSupported;
  }
  uint32_t GetActiveScheme(common::Guid&) override { return kNotSupported; }
  uint32_t SetActiveScheme(const common::Guid&) override { return kNotSupported; }
  Result<SystemPowerCapabilities> GetPwrCapabilities() override { return Fail(PowerError(kNotSupported)); }
  // Reports "not opened" with no close error. IsHibernationEnabled never reaches this call,
  // because its capability query fails first.
  OpenCloseResult OpenAndClose(const std::string&) override { return {}; }
  Result<int64_t> FileSize(const std::string&) override { return Fail(PowerError(kNotSupported)); }
  // No environment lookup is made here.
  std::string GetEnv(const std::string&) override { return ""; }
};

}  // namespace

// Builds the error through the portable system-error helper rather than a platform-specific one.
Error PowerError(uint32_t code) { return common::syserror::StandardError(code); }

// Each call returns a new stateless object whose calls all fail.
std::shared_ptr<PowerApi> NewSystemPowerApi() { return std::make_shared<UnsupportedPowerApi>(); }

}  // namespace morvath::power

#endif
