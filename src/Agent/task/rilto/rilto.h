// "optimizeRilto": sets the receive-side-scaling base processor and the
// receive buffers of the maker's Rilto network adapter from the instance
// type, and asks for a restart when it changed either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::agent::task::rilto {

// The adapter's device and driver description.
inline constexpr std::string_view kRiltoDeviceName = "Talvern Ductel Network Adapter";
inline constexpr std::string_view kSignedDriverQuery = "Select DeviceName from Win32_PnPSignedDriver";

// Registry places, under the local machine.
inline constexpr std::string_view kNdisParametersKey = R"(SYSTEM\CurrentControlSet\Services\Ndis\Parameters)";
inline constexpr std::string_view kRssBaseCpuValue = "RssBaseCpu";
// The network adapter device class; each adapter is one sub-key.
inline constexpr std::string_view kNetworkAdapterClassKey =
    R"(SYSTEM\CurrentControlSet\Control\Class\{4d36e972-e325-11ce-bfc1-08002be10318})";
inline constexpr std::string_view kDriverDescValue = "DriverDesc";
inline constexpr std::string_view kReceiveBuffersValue = "*ReceiveBuffers";

// The words of the instance-type naming (family "." size) that the tuning
// depends on. Sizes above the base size carry one of the two markers.
inline constexpr std::string_view kUnscaledFamily = "tv4";     // RSS base processor 0 at every size
inline constexpr std::string_view kBaseSize = "large";
inline constexpr std::string_view kExtraLargeMarker = "xlarge";
inline constexpr std::string_view kBareMetalMarker = "metal";

inline constexpr uint32_t kRssBaseCpuSmall = 0;
inline constexpr uint32_t kRssBaseCpuLarge = 2;
inline constexpr std::string_view kReceiveBuffersSmall = "1024";
inline constexpr std::string_view kReceiveBuffersLarge = "8192";

// No inputs.
struct RiltoOptimizeInputs {
  static constexpr auto Fields() { return std::tuple{}; }
};

struct Win32_PnPSignedDriver {
  static constexpr std::string_view kWmiClass = "Win32_PnPSignedDriver";
  std::optional<std::string> DeviceName;
  static constexpr auto Fields() {
    return std::tuple{Field{"DeviceName", "", &Win32_PnPSignedDriver::DeviceName}};
  }
};

class RiltoOptimize : public Task {
 public:
  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeRiltoOptimize(const TaskInputs& inputs, Util& util);

// Windows newer than 6.0 with a signed driver of the Rilto adapter.
Result<bool> IsRiltoSupported(Util& util);

// The instance type cut at its dots. A type without a dot is all family and
// an empty size.
struct InstanceInfo {
  std::string Family;
  std::string Size;
};
InstanceInfo SplitInstanceType(std::string_view instanceType);
Result<InstanceInfo> GetInstanceInfo(Util& util);

// Each gives whether it changed the setting.
Result<bool> SetReceiveSideScaling(Util& util, std::string_view family, std::string_view size);
Result<bool> SetReceiveQueueDepth(Util& util, std::string_view size);

uint32_t GetReceiveSideScalingValue(std::string_view family, std::string_view size);
std::string_view GetReceiveQueueValue(std::string_view size);
bool IsInstanceSizeLargerThanLarge(std::string_view size);

}  // namespace morvath::agent::task::rilto
