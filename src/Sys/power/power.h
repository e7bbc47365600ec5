// The two power settings the agent changes (what the sleep button does, when
// the display turns off), written into every power scheme for mains (AC) and
// battery (DC) power alike, plus read-only questions about hibernation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/binary/guid.h"
#include "Types/error.h"

namespace morvath::sys::power {

// What a button does.
using Action = int;
inline constexpr Action ActionNothing = 0;
inline constexpr Action ActionSleep = 1;
inline constexpr Action ActionHibernate = 2;
inline constexpr Action ActionShutDown = 3;

using ACPIButton = int;
inline constexpr ACPIButton PowerButton = 0;
inline constexpr ACPIButton SleepButton = 1;

// A power setting's value index as the system stores it.
using PowerIndexValue = uint32_t;

// Power-setting identifiers.
inline constexpr std::string_view kSubgroupButtons = "4f971e89-eebd-4455-a8de-9e59040e7347";
inline constexpr std::string_view kSettingSleepButtonAction = "96996bc0-ad50-47ec-923b-6f41874dd9eb";
inline constexpr std::string_view kSettingPowerButtonAction = "7648efa3-dd9c-4e3e-b566-50f929386280";
inline constexpr std::string_view kSubgroupDisplay = "7516b95f-f776-4464-8c53-06167f40cc99";
inline constexpr std::string_view kSettingDisplayTimeout = "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e";

class Manager {
 public:
  virtual ~Manager() = default;
  // Sleep button: hibernate, in every scheme (AC and DC); the active scheme is
  // then applied again so that the change takes effect at once.
  virtual Status BindHibernateToSleepButton() = 0;
  // The action configured for the button; every scheme and power source must
  // agree, otherwise "Previous Action Index Was %v While Action Index For %s
  // Plan %v Was %v".
  virtual Result<Action> GetActionOnButtonPress(ACPIButton button) = 0;
  virtual Result<int64_t> GetHibernationFileSize() = 0;
  virtual Result<bool> IsHibernationEnabled() = 0;
  virtual Result<bool> IsHibernationSupported() = 0;
  // Display time-out "never", in every scheme (AC and DC), then re-applied.
  virtual Status SetMonitorAlwaysOn() = 0;
  // Sleep button: nothing, in every scheme (AC and DC), then re-applied.
  virtual Status UnBindHibernateToSleepButton() = 0;
};

// ---------------------------------------------------------------- the seam

// The system's SYSTEM_POWER_CAPABILITIES, byte for byte.
struct BatteryReportingScale {
  uint32_t Granularity;
  uint32_t Capacity;
};
struct SystemPowerCapabilities {
  uint8_t PowerButtonPresent;
  uint8_t SleepButtonPresent;
  uint8_t LidPresent;
  uint8_t SystemS1;
  uint8_t SystemS2;
  uint8_t SystemS3;
  uint8_t SystemS4;
  uint8_t SystemS5;
  uint8_t HiberFilePresent;
  uint8_t FullWake;
  uint8_t VideoDimPresent;
  uint8_t ApmPresent;
  uint8_t UpsPresent;
  uint8_t ThermalControl;
  uint8_t ProcessorThrottle;
  uint8_t ProcessorMinThrottle;
  uint8_t ProcessorMaxThrottle;
  uint8_t FastSystemS4;
  uint8_t Spare2[3];
  uint8_t DiskSpinDown;
  uint8_t Spare3[8];
  uint8_t SystemBatteriesPresent;
  uint8_t BatteriesAreShortTerm;
  BatteryReportingScale BatteryScale[3];
  uint32_t AcOnLineWake;
  uint32_t SoftLidWake;
  uint32_t RtcWake;
  uint32_t MinDeviceWakeState;
  uint32_t DefaultLowLatencyWake;
};
static_assert(sizeof(SystemPowerCapabilities) == 76);

// PowerEnumerate's "no more items".
inline constexpr uint32_t kErrorNoMoreItems = 259;
// PowerEnumerate's access flag for listing schemes.
inline constexpr uint32_t kAccessScheme = 16;

// The power-profile calls, one to one (results are the system's codes, 0 for
// success), plus the two file operations on the hibernation file. Production:
// NewSystemPowerApi(); tests use a recording fake.
class PowerApi {
 public:
  virtual ~PowerApi() = default;
  // PowerEnumerate(no root key, no scheme, no subgroup, kAccessScheme, index).
  virtual uint32_t EnumerateScheme(uint32_t index, morvath::common::binary::Guid& scheme) = 0;
  virtual uint32_t ReadACValueIndex(const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup,
                                    const morvath::common::binary::Guid& setting, PowerIndexValue& value) = 0;
  virtual uint32_t ReadDCValueIndex(const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup,
                                    const morvath::common::binary::Guid& setting, PowerIndexValue& value) = 0;
  virtual uint32_t WriteACValueIndex(const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup,
                                     const morvath::common::binary::Guid& setting, PowerIndexValue value) = 0;
  virtual uint32_t WriteDCValueIndex(const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup,
                                     const morvath::common::binary::Guid& setting, PowerIndexValue value) = 0;
  virtual uint32_t GetActiveScheme(morvath::common::binary::Guid& scheme) = 0;
  virtual uint32_t SetActiveScheme(const morvath::common::binary::Guid& scheme) = 0;
  // GetPwrCapabilities; a failure carries the thread's last system error.
  virtual Result<SystemPowerCapabilities> GetPwrCapabilities() = 0;
  // Opens the file for reading and writing and closes it again: Opened is
  // false when it cannot be opened; CloseErr is a failed close.
  struct OpenCloseResult {
    bool Opened = false;
    MaybeError CloseErr;
  };
  virtual OpenCloseResult OpenAndClose(const std::string& path) = 0;
  // The file's size from its attributes; the system's error unchanged.
  virtual Result<int64_t> FileSize(const std::string& path) = 0;
  // The variable's value ("" when unset).
  virtual std::string GetEnv(const std::string& name) = 0;
};

std::shared_ptr<PowerApi> NewSystemPowerApi();

// The system error of a non-zero power-call result (the system's text and code).
Error PowerError(uint32_t code);

// The production manager.
class Management : public Manager {
 public:
  Management();
  explicit Management(std::shared_ptr<PowerApi> api);

  Status BindHibernateToSleepButton() override;
  Result<Action> GetActionOnButtonPress(ACPIButton button) override;
  Result<int64_t> GetHibernationFileSize() override;
  Result<bool> IsHibernationEnabled() override;
  Result<bool> IsHibernationSupported() override;
  Status SetMonitorAlwaysOn() override;
  Status UnBindHibernateToSleepButton() override;

 private:
  Result<std::vector<morvath::common::binary::Guid>> ListSchemes();
  Status WriteEverywhere(std::string_view subgroup, std::string_view setting, PowerIndexValue value);
  Result<SystemPowerCapabilities> Capabilities();
  std::string HibernationFilePath();

  std::shared_ptr<PowerApi> api_;
};

}  // namespace morvath::sys::power
