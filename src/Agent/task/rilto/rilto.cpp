/*
 * Tunes the Rilto network adapter from the instance type: the receive-side-scaling base processor
 * in the NDIS parameters and the receive buffers of each matching adapter under the network class
 * key. Execute first checks the Windows version and looks for the adapter's signed driver over
 * WMI. It then splits the identity document's instance type into family and size. Each setter
 * reads the current registry value, writes only when it differs from the wanted one, and reports
 * whether it wrote. Any write makes the run end Running, none makes it Success, and an error stops
 * the run while earlier writes stay in place.
 */
#include "Agent/task/rilto/rilto.h"

#include "Agent/task/decode.h"
#include "Agent/task/inputs.h"
#include "Common/text/ascii.h"
#include "Dependencies/util/util.h"
#include "Sys/imds/provider.h"
#include "Sys/registry/registry.h"
#include "Sys/wmi/provider.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::task::rilto {

// Decoding into the field-less input type only checks that the inputs are well formed: "" decodes,
// while "[x]\n" fails and no task is made.
Result<TaskList> InitializeRiltoOptimize(const TaskInputs& inputs, Util&) {
  RiltoOptimizeInputs decoded;
  if (auto st = DecodeInputs(inputs, decoded); !st) return Fail(st.error());
  return TaskList{std::make_shared<RiltoOptimize>()};
}

// Plain substring search, so it is case-sensitive: "24xlarge" and "metal-48xl" match, but "large"
// and "XLARGE" do not.
bool IsInstanceSizeLargerThanLarge(std::string_view size) {
  return size.find(kExtraLargeMarker) != std::string_view::npos ||
         size.find(kBareMetalMarker) != std::string_view::npos;
}

uint32_t GetReceiveSideScalingValue(std::string_view family, std::string_view size) {
  // The family is compared without regard to case, so "TV4" counts too. For example "qm2.xlarge"
  // gives 2, while "tv4.xlarge" and "qm2.large" give 0.
  if (morvath::common::text::EqualFold(family, kUnscaledFamily) || !IsInstanceSizeLargerThanLarge(size)) return kRssBaseCpuSmall;
  return kRssBaseCpuLarge;
}

std::string_view GetReceiveQueueValue(std::string_view size) {
  // Unlike the markers, the base size is compared without regard to case, so "LARGE" gets the
  // large buffers. "XLARGE" matches neither check and gets the small ones, as does an empty size.
  if (IsInstanceSizeLargerThanLarge(size) || morvath::common::text::EqualFold(size, kBaseSize)) return kReceiveBuffersLarge;
  return kReceiveBuffersSmall;
}

Result<bool> IsRiltoSupported(Util& util) {
  auto version = GetWindowsMajorAndMinorVersion();
  if (!version) return Fail(version.error());
  // Versions up to 6.0, such as 6.0.6002 or 5.2, are unsupported without any WMI query. 6.1 and
  // later go on to the driver check.
  if (version->Major < 6 || (version->Major == 6 && version->Minor < 1)) return false;
  std::vector<Win32_PnPSignedDriver> drivers;
  // A query failure fails the check. A driver without a DeviceName is passed over, and any name
  // containing the adapter name matches, so a "#2" suffix still counts.
  if (auto st = util.Wmi->Query(std::string(kSignedDriverQuery), drivers); !st) return Fail(st.error());
  for (const auto& driver : drivers)
    if (driver.DeviceName && driver.DeviceName->find(kRiltoDeviceName) != std::string::npos) return true;
  return false;
}

InstanceInfo SplitInstanceType(std::string_view instanceType) {
  const size_t dot = instanceType.find('.');
  // "qm2" gives family "qm2" and an empty size, which later selects the small values.
  if (dot == std::string_view::npos) return {std::string(instanceType), ""};
  std::string_view rest = instanceType.substr(dot + 1);
  // Only the text between the first and second dot is the size: "qm2.xlarge.extra" gives "xlarge",
  // and ".xlarge" gives an empty family with size "xlarge".
  return {std::string(instanceType.substr(0, dot)), std::string(rest.substr(0, rest.find('.')))};
}

Result<InstanceInfo> GetInstanceInfo(Util& util) {
  auto document = util.Imds->GetInstanceIdentityDocument();
  // The IMDS error is wrapped with %w under a fixed prefix, so the cause stays part of the error.
  if (!document) return Fail(Errorf("Failed to get the instance identity document: %w", document.error()));
  return SplitInstanceType((*document)->InstanceType);
}

Result<bool> SetReceiveSideScaling(Util& util, std::string_view family, std::string_view size) {
  const uint32_t wanted = GetReceiveSideScalingValue(family, size);
  const std::string key(kNdisParametersKey);
  const std::string name(kRssBaseCpuValue);
  // A value that cannot be read is the system's default, 0.
  uint64_t current = 0;
  // Any read failure, whether the value is absent or the read is refused, leaves current at 0. A
  // wanted value of 0 then needs no write.
  if (auto value = util.Reg->GetLocalMachineIntegerValue(key, name)) current = value->Number;
  util.Logger->Infof("Current receive side scaling base cpu is set to: %v", current);
  if (current == wanted) {
    util.Logger->Info("Receive side scaling base cpu already set, no action taken");
    return false;
  }
  util.Logger->Infof("Setting receive side scaling base cpu to: %v", wanted);
  // Written as a DWORD under an existing key. If the write fails, the error ends the run before
  // any adapter is touched.
  if (auto st = util.Reg->SetLocalMachineDwordValue(key, name, wanted); !st) return Fail(st.error());
  util.Logger->Info("Successfully set receive side scaling base cpu");
  return true;
}

Result<bool> SetReceiveQueueDepth(Util& util, std::string_view size) {
  const std::string wanted(GetReceiveQueueValue(size));
  const std::string classKey(kNetworkAdapterClassKey);
  // The sub-keys cannot be listed when the class key is refused. That failure comes after the RSS
  // value may already have been written.
  auto subKeys = util.Reg->GetLocalMachineSubKeyNames(classKey);
  if (!subKeys) return Fail(subKeys.error());
  bool changed = false;
  for (const auto& subKey : *subKeys) {
    const std::string key = classKey + "\\" + subKey;
    // Some sub-keys (such as "Properties") are no adapter and may refuse reading.
    auto description = util.Reg->GetLocalMachineStringValue(key, std::string(kDriverDescValue));
    // Only adapters whose description contains the adapter name are tuned. Others, such as a
    // loopback adapter, keep their values.
    if (!description || description->Text.find(kRiltoDeviceName) == std::string::npos) continue;
    auto current = util.Reg->GetLocalMachineStringValue(key, std::string(kReceiveBuffersValue));
    // A matching adapter without a readable *ReceiveBuffers value fails the whole run. Adapters
    // already written in this loop keep their new values.
    if (!current) return Fail(current.error());
    util.Logger->Infof("Current receive queue depth for driver: %v is set to: %v", description->Text, current->Text);
    // Values are compared as exact strings, so an adapter already at the wanted depth is neither
    // written nor counted as a change.
    if (current->Text == wanted) continue;
    util.Logger->Infof("Setting receive queue depth to: %v", wanted);
    if (auto st = util.Reg->SetLocalMachineStringValue(key, std::string(kReceiveBuffersValue), wanted); !st)
      return Fail(st.error());
    util.Logger->Info("Successfully set receive queue depth");
    changed = true;
  }
  if (!changed) util.Logger->Info("Receive queue depth already set, no action taken");
  // True if at least one adapter was written.
  return changed;
}

// The previous status and the stage are ignored, so each run repeats the full check and compares
// every value anew.
Result<TaskStatus> RiltoOptimize::Execute(Util& util, const TaskStatus&, const Stage&) {
  util.Logger->Info("Start executing Optimize Rilto task");
  auto supported = IsRiltoSupported(util);
  if (!supported) return Fail(Errorf("Error while checking if enhanced networking is supported, %v", supported.error()));
  if (!*supported) {
    util.Logger->Info("Enhanced networking is not supported for current windows server");
    // An unsupported system ends the task successfully without reading IMDS or the registry.
    return TaskStatus::Success;
  }
  auto info = GetInstanceInfo(util);
  if (!info) return Fail(info.error());

  util.Logger->Info("Start setting receive side scaling");
  auto rss = SetReceiveSideScaling(util, info->Family, info->Size);
  // Errors from here on leave earlier writes in place and return no Running status.
  if (!rss) return Fail(rss.error());
  util.Logger->Info("Start setting receive queue depth");
  auto queue = SetReceiveQueueDepth(util, info->Size);
  if (!queue) return Fail(queue.error());

  // A change in either setting returns Running, logged as a queued reboot. On the next run the
  // values match, so the task returns Success.
  if (*rss || *queue) {
    util.Logger->Info("Optimize Enhanced networking completed. Reboot has been queued");
    return TaskStatus::Running;
  }
  util.Logger->Info("Optimize Rilto task completed");
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::rilto
