// The WMI row records shared across the agent. Each record's name is its WMI
// class (kWmiClass) and its fields, in order, are the properties a query built
// from it selects; the WMI mapper fills them by property name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Types/format.h"
#include "Types/record.h"

namespace morvath::types {

struct Win32_DiskDrive {
  static constexpr std::string_view kWmiClass = "Win32_DiskDrive";
  std::string DeviceId;
  uint64_t Size = 0;  // bytes
  std::string Model;
  uint16_t SCSIPort = 0;
  uint16_t SCSITargetId = 0;
  std::string SerialNumber;

  static constexpr auto Fields() {
    using T = Win32_DiskDrive;
    return std::tuple{Field{"DeviceId", "", &T::DeviceId}, Field{"Size", "", &T::Size},
                      Field{"Model", "", &T::Model}, Field{"SCSIPort", "", &T::SCSIPort},
                      Field{"SCSITargetId", "", &T::SCSITargetId},
                      Field{"SerialNumber", "", &T::SerialNumber}};
  }
  std::string ToString() const { return StructToString(*this); }
};

struct Win32_DiskPartition {
  static constexpr std::string_view kWmiClass = "Win32_DiskPartition";
  int DiskIndex = 0;
  std::string Type;

  static constexpr auto Fields() {
    using T = Win32_DiskPartition;
    return std::tuple{Field{"DiskIndex", "", &T::DiskIndex}, Field{"Type", "", &T::Type}};
  }
  std::string ToString() const { return StructToString(*this); }
};

struct Win32_Volume {
  static constexpr std::string_view kWmiClass = "Win32_Volume";
  std::optional<std::string> DeviceId;
  std::optional<std::string> DriveLetter;
  std::optional<std::string> Label;
  std::optional<uint64_t> FreeSpace;

  static constexpr auto Fields() {
    using T = Win32_Volume;
    return std::tuple{Field{"DeviceId", "", &T::DeviceId}, Field{"DriveLetter", "", &T::DriveLetter},
                      Field{"Label", "", &T::Label}, Field{"FreeSpace", "", &T::FreeSpace}};
  }
  std::string ToString() const { return StructToString(*this); }
};

// Both fields are WMI object paths.
struct Win32_LogicalDiskToPartition {
  static constexpr std::string_view kWmiClass = "Win32_LogicalDiskToPartition";
  std::string Antecedent;
  std::string Dependent;

  static constexpr auto Fields() {
    using T = Win32_LogicalDiskToPartition;
    return std::tuple{Field{"Antecedent", "", &T::Antecedent}, Field{"Dependent", "", &T::Dependent}};
  }
  std::string ToString() const { return StructToString(*this); }
};

struct MSFT_Disk {
  static constexpr std::string_view kWmiClass = "MSFT_Disk";
  std::optional<std::string> UniqueId;
  std::optional<std::string> FriendlyName;
  // The disk holds the partition Windows runs from, or the one it boots
  // through.
  std::optional<bool> IsBoot;
  std::optional<bool> IsSystem;

  static constexpr auto Fields() {
    using T = MSFT_Disk;
    return std::tuple{Field{"UniqueId", "", &T::UniqueId}, Field{"FriendlyName", "", &T::FriendlyName},
                      Field{"IsBoot", "", &T::IsBoot}, Field{"IsSystem", "", &T::IsSystem}};
  }
};

struct MSFT_Partition {
  static constexpr std::string_view kWmiClass = "MSFT_Partition";
  std::vector<std::string> AccessPaths;

  static constexpr auto Fields() {
    using T = MSFT_Partition;
    return std::tuple{Field{"AccessPaths", "", &T::AccessPaths}};
  }
};

// A DNS suffix and the adapter (its GUID) it comes from.
struct DnsDomain {
  std::string Suffix;
  std::string SourceAdapterGuid;

  static constexpr auto Fields() {
    using T = DnsDomain;
    return std::tuple{Field{"Suffix", "", &T::Suffix}, Field{"SourceAdapterGuid", "", &T::SourceAdapterGuid}};
  }
};

}  // namespace morvath::types
