// A simulated machine's disks, for whole boot runs under Wine, which has no
// disks to partition: disks with their layouts and attributes, the volumes
// on their partitions and the drive letters of those volumes. The machine is
// one JSON file, read and written whole by every operation, so that each
// process of a boot (the agent, the tools it starts) and the next boot see
// what the others did. Its faces are those of a real machine:
//   - MachineDeviceIo: the disk device calls under the production disk
//     manager (layout, geometry, attributes, raw reads, mount points, labels);
//   - AnswerDiskQuery: the WMI rows of the disk, partition and volume classes;
//   - RunFormat, RunDiskpart, KelbNvmeIdOutput: what format.com, diskpart.exe
//     and the NVMe identification tool do to it and say about it.
//
// A volume's files live in a folder beside the machine file: "letters\<L>"
// while L is its first drive letter, "volumes\<guid>" while it has none. A
// Wine prefix whose drive L: leads to "letters\<L>" shows the volume's files
// at L:\ exactly while the machine has it mounted there. Host volumes are
// the prefix's own drives (C:, Z:): their files stay where Wine has them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Sys/disk/manager.h"
#include "TestSupport/call_recorder.h"
#include "Types/error.h"
#include "Types/record.h"
#include "Types/value.h"

namespace morvath::types {
class FileSystem;
}

namespace morvath::testing {

struct MachinePartition {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  int MbrType = 0;      // MBR: the type byte (7 for NTFS)
  bool Active = false;  // MBR: the boot indicator
  std::string GptType;  // GPT: the type GUID, lower case
  std::string GptId;    // GPT: the partition's own GUID
  // The partition Windows boots through (MSFT_Partition.IsSystem).
  bool System = false;
  // The unique path of the volume on it ("\\?\Volume{...}\"); empty for a
  // partition without one (the reserved partition of a GPT disk).
  std::string Volume;

  static constexpr auto Fields() {
    using T = MachinePartition;
    return std::tuple{Field{"Offset", "offset", &T::Offset},    Field{"Length", "length", &T::Length},
                      Field{"MbrType", "mbrType", &T::MbrType, kOmitEmpty},
                      Field{"Active", "active", &T::Active, kOmitEmpty},
                      Field{"GptType", "gptType", &T::GptType, kOmitEmpty},
                      Field{"GptId", "gptId", &T::GptId, kOmitEmpty},
                      Field{"System", "system", &T::System, kOmitEmpty},
                      Field{"Volume", "volume", &T::Volume, kOmitEmpty}};
  }
  bool operator==(const MachinePartition&) const = default;
};

struct MachineDisk {
  int Number = 0;
  uint64_t Size = 0;
  std::string Model;
  std::string SerialNumber;
  uint16_t ScsiPort = 0;
  uint16_t ScsiTargetId = 0;
  std::optional<std::string> UniqueId;
  std::optional<std::string> FriendlyName;
  // Windows' flags: the disk holds the partition it runs from (IsBoot), or
  // the one it boots through (IsSystem).
  bool Boot = false;
  bool System = false;
  bool Offline = false;
  bool ReadOnly = false;
  std::string Style = "raw";  // "raw", "mbr" or "gpt"
  uint32_t Signature = 0;     // MBR
  std::string DiskId;         // GPT
  std::vector<MachinePartition> Partitions;
  // What the NVMe identification tool reports for an NVMe block-store disk;
  // empty for any other disk.
  std::string NvmeVolumeId;
  std::string NvmeDeviceName;

  static constexpr auto Fields() {
    using T = MachineDisk;
    return std::tuple{Field{"Number", "number", &T::Number},
                      Field{"Size", "size", &T::Size},
                      Field{"Model", "model", &T::Model},
                      Field{"SerialNumber", "serialNumber", &T::SerialNumber},
                      Field{"ScsiPort", "scsiPort", &T::ScsiPort},
                      Field{"ScsiTargetId", "scsiTargetId", &T::ScsiTargetId},
                      Field{"UniqueId", "uniqueId", &T::UniqueId, kOmitEmpty},
                      Field{"FriendlyName", "friendlyName", &T::FriendlyName, kOmitEmpty},
                      Field{"Boot", "boot", &T::Boot},
                      Field{"System", "system", &T::System},
                      Field{"Offline", "offline", &T::Offline},
                      Field{"ReadOnly", "readOnly", &T::ReadOnly},
                      Field{"Style", "style", &T::Style},
                      Field{"Signature", "signature", &T::Signature, kOmitEmpty},
                      Field{"DiskId", "diskId", &T::DiskId, kOmitEmpty},
                      Field{"Partitions", "partitions", &T::Partitions},
                      Field{"NvmeVolumeId", "nvmeVolumeId", &T::NvmeVolumeId, kOmitEmpty},
                      Field{"NvmeDeviceName", "nvmeDeviceName", &T::NvmeDeviceName, kOmitEmpty}};
  }
  bool operator==(const MachineDisk&) const = default;
};

struct MachineVolume {
  std::string Id;          // "\\?\Volume{...}\"
  std::string FileSystem;  // empty while the volume is RAW
  std::string Label;
  std::vector<std::string> Letters;  // "E", in the order they were given
  bool Host = false;

  static constexpr auto Fields() {
    using T = MachineVolume;
    return std::tuple{Field{"Id", "id", &T::Id}, Field{"FileSystem", "fileSystem", &T::FileSystem},
                      Field{"Label", "label", &T::Label}, Field{"Letters", "letters", &T::Letters},
                      Field{"Host", "host", &T::Host, kOmitEmpty}};
  }
  bool operator==(const MachineVolume&) const = default;
};

struct MachineState {
  std::vector<MachineDisk> Disks;
  std::vector<MachineVolume> Volumes;
  // Numbers the GUIDs of the volumes the machine creates.
  int NextVolume = 1;

  static constexpr auto Fields() {
    using T = MachineState;
    return std::tuple{Field{"Disks", "disks", &T::Disks}, Field{"Volumes", "volumes", &T::Volumes},
                      Field{"NextVolume", "nextVolume", &T::NextVolume}};
  }

  MachineDisk* FindDisk(int number);
  MachineVolume* FindVolume(const std::string& id);
  // The volume that has the drive letter (one letter, any case).
  MachineVolume* VolumeAt(const std::string& letter);
  // The disk and partition a volume lies on; none for a host volume without one.
  std::optional<std::pair<MachineDisk*, MachinePartition*>> PartitionOf(const std::string& volumeId);
};

// The machine file and the volumes' folders beside it, reached through one
// file system (the production one in a boot, the in-memory fake in unit
// tests). Every change reads the file, applies itself and writes it back.
class DiskMachine {
 public:
  DiskMachine(types::FileSystem& files, std::string stateFile);

  Result<MachineState> Read() const;
  // The change's error leaves the file as it was.
  Status Change(const std::function<Status(MachineState&)>& change);
  Status Write(const MachineState& state);

  // Where a volume's files are now (see the top of this file); empty for a host volume.
  std::string FilesOf(const MachineVolume& volume) const;
  // The volume's folder after its letters changed from `before`: its files
  // follow its first letter.
  Status MoveFiles(const MachineVolume& before, const MachineVolume& after);
  // A new, empty file system on the volume: its files are gone.
  Status ClearFiles(const MachineVolume& volume);
  // A volume and its files are gone with the partition it was on.
  Status RemoveVolume(MachineState& state, const std::string& volumeId);
  // A new RAW volume, without letters; its unique path.
  std::string AddVolume(MachineState& state);

  types::FileSystem& Files() const { return files_; }

 private:
  types::FileSystem& files_;
  std::string stateFile_;
  std::string folder_;
};

// The disk device calls on the machine: the production disk manager
// (morvath::sys::disk::Management) over this acts on it as on real disks.
// Handles name disks by number; operations are recorded and take scripted
// failures by their DeviceIo names ("Control" with the code in decimal).
class MachineDeviceIo : public morvath::sys::disk::DeviceIo, public CallRecorder {
 public:
  explicit MachineDeviceIo(DiskMachine& machine) : machine_(machine) {}

  Result<types::OwnedHandle> Open(const std::u16string& path, uint32_t access, uint32_t share) override;
  Status Control(morvath::sys::disk::DeviceHandle h, uint32_t code, std::span<const uint8_t> in,
                 std::span<uint8_t> out) override;
  Result<std::size_t> Read(morvath::sys::disk::DeviceHandle h, std::span<uint8_t> buffer) override;
  Status SetVolumeMountPoint(const std::u16string& mountPoint, const std::u16string& volumeName) override;
  Status DeleteVolumeMountPoint(const std::u16string& mountPoint) override;
  Result<std::u16string> GetVolumeNameForVolumeMountPoint(const std::u16string& mountPoint) override;
  Status SetVolumeLabel(const std::u16string& rootPath, const std::u16string& label) override;

 private:
  DiskMachine& machine_;
};

// The rows of a WMI query about the machine's disks (Win32_DiskDrive,
// Win32_DiskPartition, MSFT_Partition, Win32_Volume,
// Win32_LogicalDiskToPartition, MSFT_Disk), each with the WHERE clause the
// agent's provider writes; nullopt for a query of any other class. A query
// of those classes in another form is an error: the machine does not guess.
std::optional<Result<std::vector<Value>>> AnswerDiskQuery(const MachineState& state, const std::string& wql);
// The same, reading the machine only for a query of those classes.
std::optional<Result<std::vector<Value>>> AnswerDiskQuery(const DiskMachine& machine, const std::string& wql);

// What a tool run gives: its exit code and what it prints.
struct ToolRun {
  int ExitCode = 0;
  std::string Output;
};
// format.com with the agent's arguments ("E:", "/fs:NTFS", "/q", "/y").
ToolRun RunFormat(DiskMachine& machine, const std::vector<std::string>& args);
// diskpart.exe /s with the script's text: "Select Disk <n>", "Select Volume
// <letter>" and "Extend" (over the free space right behind the volume).
ToolRun RunDiskpart(DiskMachine& machine, const std::string& script);
// The NVMe identification tool's blocks for the NVMe block-store disks.
std::string KelbNvmeIdOutput(const MachineState& state);

}  // namespace morvath::testing
