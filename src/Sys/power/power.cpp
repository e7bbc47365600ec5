/*
 * Implements the power manager on top of a PowerApi, so every system call goes through one
 * injectable object. Each write lists every power scheme and parses the subgroup and setting
 * identifiers. It then writes the same value for AC and DC in each scheme, reads the active
 * scheme, and sets it again. Reading a button action walks the same schemes and demands that every
 * AC and DC value match the first one read. Hibernation questions are answered from the capability
 * record and from trying to open the hibernation file on the system drive.
 */
#include "Sys/power/power.h"

#include "Types/format.h"

namespace morvath::sys::power {

namespace {

// The scheme as the mismatch message shows it: the four fields in decimal
// inside braces, the last one as its eight bytes.
std::string SchemeText(const morvath::common::binary::Guid& g) {
  return Sprintf("{%d %d %d %v}", g.Data1, g.Data2, g.Data3, g.Data4);
}

}  // namespace

// The default constructor uses the running system's API; tests pass their own.
Management::Management() : Management(NewSystemPowerApi()) {}
Management::Management(std::shared_ptr<PowerApi> api) : api_(std::move(api)) {}

Result<std::vector<morvath::common::binary::Guid>> Management::ListSchemes() {
  std::vector<morvath::common::binary::Guid> schemes;
  // Indices are requested from 0 upward until the system reports no more items. If that happens at
  // index 0, the result is an empty list, not an error.
  for (uint32_t index = 0;; ++index) {
    morvath::common::binary::Guid scheme;
    const uint32_t rc = api_->EnumerateScheme(index, scheme);
    if (rc == kErrorNoMoreItems) return schemes;
    // Any other non-zero code ends the listing with that system error, and schemes already found
    // are dropped.
    if (rc != 0) return Fail(PowerError(rc));
    schemes.push_back(scheme);
  }
}

Status Management::WriteEverywhere(std::string_view subgroupText, std::string_view settingText,
                                   PowerIndexValue value) {
  auto schemes = ListSchemes();
  if (!schemes) return Fail(schemes.error());
  auto subgroup = morvath::common::binary::GUIDFromString(subgroupText);
  if (!subgroup) return Fail(subgroup.error());
  auto setting = morvath::common::binary::GUIDFromString(settingText);
  if (!setting) return Fail(setting.error());
  // A failure stops at that scheme. Earlier schemes keep the new value, and the active scheme is
  // not applied again.
  for (const morvath::common::binary::Guid& scheme : *schemes) {
    if (uint32_t rc = api_->WriteACValueIndex(scheme, *subgroup, *setting, value); rc != 0) return Fail(PowerError(rc));
    if (uint32_t rc = api_->WriteDCValueIndex(scheme, *subgroup, *setting, value); rc != 0) return Fail(PowerError(rc));
  }
  // Written values take effect only once their scheme is applied again.
  morvath::common::binary::Guid active;
  if (uint32_t rc = api_->GetActiveScheme(active); rc != 0) return Fail(PowerError(rc));
  if (uint32_t rc = api_->SetActiveScheme(active); rc != 0) return Fail(PowerError(rc));
  return Ok();
}

Status Management::BindHibernateToSleepButton() {
  return WriteEverywhere(kSubgroupButtons, kSettingSleepButtonAction, ActionHibernate);
}

Status Management::UnBindHibernateToSleepButton() {
  return WriteEverywhere(kSubgroupButtons, kSettingSleepButtonAction, ActionNothing);
}

// Writes 0 to the display time-out, which the interface describes as "never".
Status Management::SetMonitorAlwaysOn() { return WriteEverywhere(kSubgroupDisplay, kSettingDisplayTimeout, 0); }

Result<Action> Management::GetActionOnButtonPress(ACPIButton button) {
  auto schemes = ListSchemes();
  if (!schemes) return Fail(schemes.error());
  std::string_view settingText;
  if (button == PowerButton) settingText = kSettingPowerButtonAction;
  else if (button == SleepButton) settingText = kSettingSleepButtonAction;
  auto setting = morvath::common::binary::GUIDFromString(settingText);
  if (!setting) return Fail(setting.error());
  auto subgroup = morvath::common::binary::GUIDFromString(kSubgroupButtons);
  if (!subgroup) return Fail(subgroup.error());

  // reference takes the first scheme's AC value. Every later value, including that scheme's own DC
  // value, must equal it. Example: AC 2 and DC 0 give "Previous Action Index Was 2 While Action
  // Index For DC Plan {...} Was 0".
  PowerIndexValue reference = 0;
  bool first = true;
  for (const morvath::common::binary::Guid& scheme : *schemes) {
    PowerIndexValue ac = 0;
    if (uint32_t rc = api_->ReadACValueIndex(scheme, *subgroup, *setting, ac); rc != 0) return Fail(PowerError(rc));
    if (first) {
      reference = ac;
      first = false;
    }
    if (ac != reference)
      return Fail(Errorf("Previous Action Index Was %v While Action Index For %s Plan %v Was %v", reference, "AC",
                         SchemeText(scheme), ac));
    PowerIndexValue dc = 0;
    if (uint32_t rc = api_->ReadDCValueIndex(scheme, *subgroup, *setting, dc); rc != 0) return Fail(PowerError(rc));
    if (dc != reference)
      return Fail(Errorf("Previous Action Index Was %v While Action Index For %s Plan %v Was %v", reference, "DC",
                         SchemeText(scheme), dc));
  }
  // Only sleep, hibernate and shut down come back as stored. Any other index is reported as
  // ActionNothing, and so is the case with no schemes, where reference stays 0.
  switch (reference) {
    case ActionSleep:
    case ActionHibernate:
    case ActionShutDown: return static_cast<Action>(reference);
    default: return ActionNothing;
  }
}

Result<SystemPowerCapabilities> Management::Capabilities() {
  auto caps = api_->GetPwrCapabilities();
  if (!caps) return Fail(Errorf("Error in getPowerCapabilities: %w", caps.error()));
  return caps;
}

// GetEnv gives "" when SystemDrive is unset, and the suffix is appended either way.
std::string Management::HibernationFilePath() { return api_->GetEnv("SystemDrive") + "/hiberfil.sys"; }

Result<bool> Management::IsHibernationSupported() {
  auto caps = Capabilities();
  if (!caps) return Fail(caps.error());
  // S4 is the hibernation sleep state, so a non-zero flag means the machine can hibernate.
  return caps->SystemS4 != 0;
}

Result<bool> Management::IsHibernationEnabled() {
  auto caps = Capabilities();
  if (!caps) return Fail(caps.error());
  // If no hibernation file is reported, hibernation counts as off without touching the file.
  if (caps->HiberFilePresent == 0) return false;
  // While hibernation is on, the system holds the file open for itself.
  const auto opened = api_->OpenAndClose(HibernationFilePath());
  // Any failure to open the file, whatever its cause, is taken as the system holding it, so
  // hibernation counts as enabled.
  if (!opened.Opened) return true;
  // The file opened, so hibernation is off, but a failed close is still returned as an error.
  if (opened.CloseErr) return Fail(*opened.CloseErr);
  return false;
}

Result<int64_t> Management::GetHibernationFileSize() { return api_->FileSize(HibernationFilePath()); }

}  // namespace morvath::sys::power
