// What the wallpaper shows for an instance type: its memory and its network
// performance, as the compute service's product list gives them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morvath::agent::cli::wallpaper {

struct InstanceTypeInfo {
  // Mebibytes as bare digits or followed by " MB", or gigabytes followed by " GB".
  std::string Memory;
  // "[Up to ]<gigabits> Gigabit", or one of the ratings "Very Low", "Low",
  // "Low to Moderate", "Moderate", "High".
  std::string Network;
};

// Keyed by the type's name ("family.size"), compared exactly.
using InstanceTypeTable = std::map<std::string, InstanceTypeInfo, std::less<>>;

// The table of the instance types this build knows. The product list is not
// available to this project, so it holds none: the memory and network lines
// are left out for every type.
const InstanceTypeTable& instanceTypeTable();

// The entry of the type; none when the table lacks it.
std::optional<InstanceTypeInfo> LookUpInstanceType(const InstanceTypeTable& table, std::string_view type);

// Whether a text has the form of a memory or a network text above.
bool IsMemoryText(std::string_view text);
bool IsNetworkText(std::string_view text);

}  // namespace morvath::agent::cli::wallpaper
