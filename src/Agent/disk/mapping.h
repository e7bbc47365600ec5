// The join of the instance's two namings of its disks: the metadata's
// block-device mapping ("root", "ephemeral0", ... with device names such as
// "/dev/sda1" or "xvdb") and the Windows disks that WMI reports
// ("\\.\PHYSICALDRIVE<n>"), with the maker's NVMe identification tool for
// NVMe block-store disks. The volume initialisation task and `list-volumes`
// use it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Types/error.h"
#include "Types/record.h"
#include "Types/wmi_records.h"

namespace morvath::types {
class Logger;
class FileSystem;
class Runner;
class AclManager;
}  // namespace morvath::types
namespace morvath::sys::imds {
class Provider;
}
namespace morvath::sys::wmi {
class Provider;
}

namespace morvath::agent::disk {

// Partition style of a mapping entry: "undefined" until the volume
// initialisation task chooses "mbr" or "gpt".
using Partition = std::string;
inline constexpr std::string_view kUndefinedPartition = "undefined";

inline constexpr std::string_view kPhysicalDrivePrefix = "\\\\.\\PHYSICALDRIVE";
inline constexpr std::string_view kBlockDeviceMappingPath = "/block-device-mapping";
// The metadata key that names no device.
inline constexpr std::string_view kSkippedMappingKey = "brelo";

// NVMe block-store disks and NVMe instance-store disks, by their WMI identity.
inline constexpr std::string_view kBlockStoreNamePattern = "Ductel B";
inline constexpr std::string_view kBlockStoreSerialPrefix = "vol";
inline constexpr std::string_view kInstanceStoreNamePattern = "Instance Storage";
inline constexpr std::string_view kInstanceStoreSerialPrefix = "Velk";

struct DeviceMapping {
  std::string Device;      // metadata key, or a made-up "kelb<n>" / "nvmeSsd<n>"
  std::string DeviceName;  // "/dev/sda1", "xvdb", "/dev/nvme0n1", ...
  std::string DeviceId;    // "\\.\PHYSICALDRIVE<n>"; empty while no disk matched
  bool Ephemeral = false;
  bool Initialize = false;
  std::string Name;
  std::string Letter;
  disk::Partition Partition = std::string(kUndefinedPartition);

  static constexpr auto Fields() {
    using T = DeviceMapping;
    return std::tuple{Field{"Device", "", &T::Device},         Field{"DeviceName", "", &T::DeviceName},
                      Field{"DeviceId", "", &T::DeviceId},     Field{"Ephemeral", "", &T::Ephemeral},
                      Field{"Initialize", "", &T::Initialize}, Field{"Name", "", &T::Name},
                      Field{"Letter", "", &T::Letter},         Field{"Partition", "", &T::Partition}};
  }
  // The record form: {Device: root, DeviceName: /dev/sda1, ...}
  std::string String() const;
  std::string ToString() const { return String(); }
  bool operator==(const DeviceMapping&) const = default;
};

// One block of the NVMe identification tool's output.
struct KelbNvmeId {
  std::string DiskNumber;
  std::string VolumeId;
  std::string KelbDeviceName;
  bool operator==(const KelbNvmeId&) const = default;
};

// The records read, and the error that stopped the reading (with the records
// read before it).
struct KelbNvmeIds {
  std::vector<KelbNvmeId> Ids;
  MaybeError Err;
};

// The disk number text of a DeviceId: the text after its first
// "\\.\PHYSICALDRIVE" (the whole text when it has none).
std::string DiskNumberText(std::string_view deviceId);
// The disk number of a DeviceId as a decimal integer.
Result<int64_t> DiskNumber(std::string_view deviceId);

Result<std::vector<DeviceMapping>> GetBlockDeviceMapping(morvath::sys::imds::Provider& imds);

// Reads the tool's output blocks ("Disk Number", "Volume ID", "Device Name").
KelbNvmeIds ParseKelbNvmeIds(std::string_view output);

// Runs the identification tool: the drivers' shared copy when it exists and
// only administrators may change it and its folder, otherwise the copy
// bundled with the agent. A run that fails gives no records and no error.
KelbNvmeIds GetKelbNvmeIds(types::Runner& runner, types::Logger& logger, types::FileSystem& files,
                           types::AclManager& acl, bool verbose);

// The tool's device name for a disk number ("sda1" reads as "/dev/sda1").
Result<std::string> GetNvmeKelbName(std::string_view diskNumber, const std::vector<KelbNvmeId>& ids);
// The index of the first entry with that DeviceName.
Result<std::size_t> FindDeviceFromMapping(const std::vector<DeviceMapping>& mapping, std::string_view name);
// Whether the disk is an NVMe disk of the kind the two patterns name.
Result<bool> hasNvmeVolumeTypePatterns(morvath::sys::wmi::Provider& wmi, std::string_view namePattern,
                                       std::string_view serialPrefix, const types::Win32_DiskDrive& disk);
// "xvd" and the letters of a SCSI target id (1 "xvdb", 26 "xvdaa", 27 "xvdab").
std::string XvdName(uint16_t scsiTargetId);

// Fills the mapping's DeviceIds from the disks and adds entries for disks
// that the metadata does not name. An entry that two disks answer to (the
// same SCSI target id, the same name from the NVMe tool) is left without a
// disk, with a warning, and each of those disks gets an entry of its own.
Result<std::vector<DeviceMapping>> MapDevices(types::Logger& logger, morvath::sys::wmi::Provider& wmi,
                                              std::vector<types::Win32_DiskDrive> disks,
                                              std::vector<DeviceMapping> mapping, const std::vector<KelbNvmeId>& ids);

// The whole mapping, for `list-volumes`.
Result<std::vector<DeviceMapping>> GetDiskInfo(morvath::sys::imds::Provider& imds, types::Logger& logger,
                                               morvath::sys::wmi::Provider& wmi, types::Runner& runner,
                                               types::FileSystem& files, types::AclManager& acl);

// Four lines per entry, in disk-number order: "Disk Number:  3", "Device
// Name:  xvdf", "Ephemeral:  false" and an empty one.
void PrintDiskInfo(std::vector<DeviceMapping> list, std::ostream& out);
void PrintDiskInfo(std::vector<DeviceMapping> list);

// Partition number text to drive letter for one disk, from the
// Win32_LogicalDiskToPartition rows. Letters outside C to Z are left out.
Result<std::map<std::string, std::string>> GetPartitions(int diskNumber,
                                                         const std::vector<types::Win32_LogicalDiskToPartition>& assocs);
// The numbers of the disks that hold a partition with the drive letter (one
// letter, C to Z), from the same rows.
Result<std::set<int>> DisksWithLetter(std::string_view letter,
                                      const std::vector<types::Win32_LogicalDiskToPartition>& assocs);

}  // namespace morvath::agent::disk
