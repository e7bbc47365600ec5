// The task "initializeVolume": brings the instance's extra disks into use.
// An empty selected disk is brought online and writable, gets a partition
// table, one partition, a drive letter, an NTFS file system, a label and (on
// instance storage) a notice file; afterwards every selected disk gets the
// letter the configuration asks for or the letter rules choose.
//
// A disk is written only when its raw layout proves it empty: a partition
// table without a used entry (or none at all) and a first 4096 bytes of
// zeros. The task runs at every boot, so anything less could cost data.
// The disk of the running system is never touched, nor re-lettered, whatever
// entry of the mapping names it; nor is a disk that cannot be proven to be
// another one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/disk/letters.h"
#include "Agent/disk/mapping.h"
#include "Agent/task/inputs.h"
#include "Agent/task/task.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Types/error.h"
#include "Types/record.h"
#include "Types/runner.h"
#include "Types/wmi_records.h"

namespace morvath::agent::task::initializevolume {

inline constexpr std::size_t kEmptyTestBytes = 4096;
// From this size on a disk without a configured style gets GPT (2 TiB).
inline constexpr uint64_t kGptThreshold = 2199023255552ULL;
inline constexpr std::string_view kShellHardwareDetection = "ShellHWDetection";
inline constexpr std::string_view kRootDevice = "root";
inline constexpr std::string_view kImportantFileName = "Important.txt";
inline constexpr std::string_view kDefaultEphemeralLabel = "Temporary Storage %v";
inline constexpr auto kLetterWait = std::chrono::seconds(5);
inline constexpr std::string_view kDevicePrefixes[] = {"/dev/sd", "xvd", "/dev/nvme"};
// The notice left in the root of an initialised instance-store volume.
extern const std::string_view kImportantText;

// One configured device.
struct Volume {
  std::string Device;
  std::string Name;
  std::string Letter;
  task::Partition Partition;

  static constexpr auto Fields() {
    return std::tuple{morvath::Field{"Device", "device", &Volume::Device}, morvath::Field{"Name", "name", &Volume::Name},
                      morvath::Field{"Letter", "letter", &Volume::Letter},
                      morvath::Field{"Partition", "partition", &Volume::Partition}};
  }
};

class VolumeInitialization : public Task {
 public:
  InitializeDevice Initialize;
  std::vector<Volume> Devices;

  static constexpr auto Fields() {
    return std::tuple{morvath::Field{"Initialize", "initialize", &VolumeInitialization::Initialize},
                      morvath::Field{"Devices", "devices", &VolumeInitialization::Devices}};
  }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeVolume(const TaskInputs& inputs, Util& util);
// The checks of the decoded inputs; the first failure.
Status Validate(const VolumeInitialization& inputs);

Result<std::vector<morvath::agent::disk::DeviceMapping>> SetDeviceMapParam(
    std::vector<morvath::agent::disk::DeviceMapping> mapping, const std::string& device, bool initialize,
    const std::string& name, const std::string& letter, const std::string& partition);
Result<types::Win32_DiskDrive> FindWin32DiskDrive(const std::string& deviceId,
                                                  const std::vector<types::Win32_DiskDrive>& disks);
// True only when the layout lists no used entry and one read of the first
// 4096 bytes gave all of them, all zero. A layout of any other style, or with
// any partition, is not empty whatever the head holds.
Result<bool> DiskIsEmpty(Util& util, const std::string& deviceId);
Status CreatePartition(Util& util, const std::string& deviceId, const std::string& style);
Status StopService(const std::string& name, morvath::sys::svcmgr::State status, Util& util);
Status ResumeService(const std::string& name, morvath::sys::svcmgr::State status,
                     Util& util);
// Writes the notice into the root of the drive ("E:").
Status CreateImportantFile(Util& util, const std::string& drive);
// Runs format.com on the drive ("E") with NTFS, quick, no questions, and
// standard input on the null device, so that no prompt can wait forever.
types::OutputResult FormatVolume(Util& util, const std::string& letter);
// The disks that hold the system drive (%SystemDrive%), by WMI's
// associations of partitions with drive letters. An error when the system
// drive is no drive letter or no disk holds it: then no disk can be told
// apart from the system's.
Result<std::set<int>> SystemDriveDisks(Util& util);
// Why the disk is the running system's: among the disks of the system
// drive, or flagged by Windows as the boot disk or the disk of the system
// partition. Nothing for a disk proven to be none of these; an error when any
// of these facts cannot be read, so that the disk cannot be told apart.
Result<std::optional<std::string>> SystemDiskReason(Util& util, const Result<std::set<int>>& systemDriveDisks,
                                                     int diskNumber);
// Whether the drive's mount point ("E:\") names the disk's one partition's
// volume; checked right before formatting.
Status CheckLetterNamesDisk(Util& util, int diskNumber, const std::string& letter);

}  // namespace morvath::agent::task::initializevolume
