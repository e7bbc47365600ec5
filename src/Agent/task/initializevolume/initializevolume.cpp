/*
 * Turns the decoded "initializeVolume" inputs into one task and checks them. When it runs, the
 * task joins the instance's block-device mapping from IMDS with the disks WMI lists, then marks
 * the devices to initialize. For each marked device it refuses the running system's disk and any
 * disk that is not provably empty. It then partitions, formats, labels and (for instance storage)
 * writes the notice on the empty disks, and finally moves each selected disk's volume to its
 * desired letter. ShellHWDetection is stopped before any disk work and restored by a scope guard
 * on every way out. The reserved-letter map and the default-label counter are shared across all
 * devices of one run.
 */
#include "Agent/task/initializevolume/initializevolume.h"

#include <algorithm>

#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Common/scope/scope_exit.h"
#include "Types/format.h"
#include "Common/text/ascii.h"
#include "Dependencies/util/util.h"
#include "Sys/disk/manager.h"
#include "Sys/imds/provider.h"
#include "Sys/wmi/provider.h"
#include "Types/acl_manager.h"
#include "Types/filesystem.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::task::initializevolume {

namespace {

namespace adisk = morvath::agent::disk;
namespace svc = morvath::sys::svcmgr;

// Unicode characters in UTF-8 text (bytes that start one).
std::size_t CharCount(std::string_view s) {
  // Counts every byte whose top two bits are not 10, i.e. every byte that is not a UTF-8
  // continuation byte. "DE" gives 2, a two-byte sequence gives 1, and "" gives 0.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// Written verbatim by CreateImportantFile; it ends without a newline, and the tests compare it
// exactly.
const std::string_view kImportantText =
    "This is an 'Instance Store' disk and is provided at no additional charge.\n"
    "\n"
    "*This disk offers increased performance since it is local to the host\n"
    "*The number of Instance Store disks available to an instance vary by instance type\n"
    "*DATA ON THIS DRIVE WILL BE LOST IN CASES OF IMPAIRMENT OR STOPPING THE INSTANCE. PLEASE ENSURE THAT ANY "
    "IMPORTANT DATA IS BACKED UP FREQUENTLY\n"
    "\n"
    "For more information, please refer to: https://docs.example.com/compute/instance-storage";

// Decoding and then validating happen before the task is returned, so a bad input never yields a
// task; the first error found is returned instead. The Util argument is not used here.
Result<TaskList> InitializeVolume(const TaskInputs& inputs, Util&) {
  auto task = std::make_shared<VolumeInitialization>();
  if (auto st = DecodeInputs(inputs, *task); !st) return Fail(st.error());
  if (auto st = Validate(*task); !st) return Fail(st.error());
  return TaskList{std::move(task)};
}

// The checks run in a fixed order and stop at the first failure, so the message reported depends
// on that order.
Status Validate(const VolumeInitialization& in) {
  // Any value other than the two accepted ones fails here; this includes an empty document, whose
  // field stays unset.
  if (in.Initialize != AllDevices && in.Initialize != ListedDevices)
    return Fail(Error(
        "Expected valid field 'initialize' for initializeVolume task. Accepted values: \"all\", \"devices\" "));
  if (in.Initialize == AllDevices && !in.Devices.empty())
    return Fail(Error("Devices must not be specified if initialize is set to [all]"));
  if (in.Initialize == ListedDevices && in.Devices.empty())
    return Fail(Error("At least one device must be specified if initialize is set to [devices]"));
  // Only non-empty letters are collected, so any number of devices without a letter never count as
  // duplicates.
  std::vector<std::string> letters;
  for (const auto& v : in.Devices) {
    if (v.Device.empty()) return Fail(Error("One or more volumes do not have device specified"));
    // A plain prefix match: "sdb" fails because it lacks "/dev/", while "xvdb" and "/dev/nvme1n1"
    // pass.
    if (std::none_of(std::begin(kDevicePrefixes), std::end(kDevicePrefixes),
                     [&](std::string_view p) { return v.Device.starts_with(p); }))
      return Fail(Errorf("Device must be one of the following: '/dev/nvme', '/dev/sd', or 'xvd'. Provided value "
                         "isn't valid: %s.",
                         v.Device));
    if (v.Letter.empty()) continue;
    // This runs before the case check so that a multi-character value such as "DE" is reported as
    // invalid, not as lower case.
    if (CharCount(v.Letter) > 1) return Fail(Errorf("Drive letter %s isn't valid", v.Letter));
    // Only A to Z name drives; a lower-case one is told to be written in capitals.
    if (v.Letter.size() == 1 && v.Letter[0] >= 'a' && v.Letter[0] <= 'z')
      return Fail(Errorf("Drive letter must be capitalized: %s", v.Letter));
    // Whatever passed the checks above but is not a drive letter, such as "1", ends up here.
    if (!adisk::IsDriveLetter(v.Letter)) return Fail(Errorf("Drive letter %s isn't valid", v.Letter));
    if (std::find(letters.begin(), letters.end(), v.Letter) != letters.end())
      return Fail(Errorf("Duplicate letter in volume: %s", v.Letter));
    letters.push_back(v.Letter);
  }
  return Ok();
}

// Takes the vector by value and returns the changed copy. Only the first entry whose DeviceName
// equals the device is changed. An empty partition becomes kUndefinedPartition, which
// InitializeEmptyDisk later resolves by disk size. When no entry matches, an error is returned and
// the caller skips that device.
Result<std::vector<adisk::DeviceMapping>> SetDeviceMapParam(std::vector<adisk::DeviceMapping> mapping,
                                                            const std::string& device, bool initialize,
                                                            const std::string& name, const std::string& letter,
                                                            const std::string& partition) {
  for (auto& m : mapping) {
    if (m.DeviceName != device) continue;
    m.Initialize = initialize;
    m.Name = name;
    m.Letter = letter;
    m.Partition = partition.empty() ? std::string(adisk::kUndefinedPartition) : partition;
    return mapping;
  }
  return Fail(Errorf("Device isn't found in device mapping: %s", device));
}

Result<types::Win32_DiskDrive> FindWin32DiskDrive(const std::string& deviceId,
                                                  const std::vector<types::Win32_DiskDrive>& disks) {
  // Returns a copy of the first disk whose DeviceId matches exactly.
  for (const auto& d : disks)
    if (d.DeviceId == deviceId) return d;
  return Fail(Errorf("Couldn't find device: %s", deviceId));
}

// Both reads must succeed; either failure is returned as an error, never as "not empty". For
// example, a RAW layout with a 512-byte read of zeros gives false, because the size check wants
// all 4096 bytes.
Result<bool> DiskIsEmpty(Util& util, const std::string& deviceId) {
  auto head = util.Disk->ReadRawBytes(deviceId, kEmptyTestBytes);
  if (!head) return Fail(head.error());
  auto layout = util.Disk->GetPartitionInfo(deviceId);
  if (!layout) return Fail(layout.error());
  const bool knownStyle = layout->Style == morvath::sys::disk::kStyleRaw || layout->Style == morvath::sys::disk::kStyleMbr ||
                          layout->Style == morvath::sys::disk::kStyleGpt;
  // A style outside RAW, MBR and GPT, or any used entry, means not empty, whatever the head holds.
  if (!knownStyle || layout->Used > 0) return false;
  // A short read saw only part of the head: what it did not see may hold data.
  return head->size() == kEmptyTestBytes && std::all_of(head->begin(), head->end(), [](uint8_t b) { return b == 0; });
}

// Only the Gpt and Mbr style strings are accepted; any other string is returned as an error
// without touching the disk.
Status CreatePartition(Util& util, const std::string& deviceId, const std::string& style) {
  if (style == Gpt) return util.Disk->PartitionDriveGpt(deviceId);
  if (style == Mbr) return util.Disk->PartitionDriveMbr(deviceId);
  return Fail(Errorf("Partition style isn't valid: %s", style));
}

// A stop is requested for every state in which the service runs or is heading to run, pause or
// stop, so StopPending is also driven to Stopped. Stopped and Paused are left alone.
Status StopService(const std::string& name, svc::State status, Util& util) {
  switch (status) {
    case svc::StartPending:
    case svc::StopPending:
    case svc::Running:
    case svc::ContinuePending:
    case svc::PausePending:
      return util.Svc->ControlService(name, svc::Stop, svc::Stopped);
    default:
      return Ok();
  }
}

// Restarts the service only if it was running or heading to run before the task. A service that
// was stopping or pausing is not restarted, and Paused stays paused.
Status ResumeService(const std::string& name, svc::State status, Util& util) {
  switch (status) {
    case svc::StartPending:
    case svc::Running:
    case svc::ContinuePending:
      return util.Svc->StartService(name);
    default:
      return Ok();
  }
}

Status CreateImportantFile(Util& util, const std::string& drive) {
  // The drive is given with its colon ("Z:"), so the path becomes "Z:\Important.txt".
  const std::string path = Sprintf("%v\\Important.txt", drive);
  // Create together with truncate means a rerun replaces an earlier notice instead of appending to
  // it.
  auto file = util.File->OpenFile(path, types::kReadWrite | types::kCreate | types::kTruncate, 0666);
  if (!file) return Fail(Errorf("Failed to create '%s\\Important.txt': %w", drive, file.error()));
  if (auto written = util.File->WriteString(*file, kImportantText); !written) {
    (void)util.File->Close(*file);  // the write error is the one to report
    return Fail(written.error());
  }
  // On success, the close result is the result of the whole call.
  return util.File->Close(*file);
}

// For letter "E", this runs format.com with "E:", /fs:NTFS, /q and /y.
types::OutputResult FormatVolume(Util& util, const std::string& letter) {
  types::Command format =
      types::Command::New(morvath::common::config::Paths().FormatCom, {letter + ":", "/fs:NTFS", "/q", "/y"});
  format.Stdin.reset();  // the null device: a prompt can never wait for an answer
  return util.Runner->Output(format);
}

// The configured system drive must be exactly of the form "X:". Its first character is
// upper-cased, so "c:" is accepted and matched as "C".
Result<std::set<int>> SystemDriveDisks(Util& util) {
  const std::string& drive = morvath::common::config::Paths().SystemDriveDir;
  const std::string letter = morvath::common::text::ToUpperAscii(drive.substr(0, 1));
  if (drive.size() != 2 || drive[1] != ':' || !adisk::IsDriveLetter(letter))
    return Fail(Errorf("the system drive %q is no drive letter", drive));
  auto assocs = util.Wmi->GetDiskToPartitionAssocs();
  if (!assocs) return Fail(Errorf("Error getting disk partition association: %w", assocs.error()));
  auto disks = adisk::DisksWithLetter(letter, *assocs);
  if (!disks) return Fail(disks.error());
  // An empty set is an error, not "no system disk", so later checks can never take an unknown
  // system disk for an absent one.
  if (disks->empty()) return Fail(Errorf("no disk holds the system drive %s", drive));
  return std::move(*disks);
}

// First checks whether the disk holds the system drive, then reads Windows' flags. Both flags must
// be present. IsBoot is reported before IsSystem. An empty optional means the disk was proven to
// be neither. Every error comes back to the caller, which fails the task.
Result<std::optional<std::string>> SystemDiskReason(Util& util, const Result<std::set<int>>& systemDriveDisks,
                                                     int diskNumber) {
  // The error from reading the system-drive disks shows up here, once per selected disk. A run
  // that selects no disk therefore does not fail because of it.
  if (!systemDriveDisks)
    return Fail(Errorf("cannot tell whether 'Disk #%d' holds the running system: %w", diskNumber,
                       systemDriveDisks.error()));
  if (systemDriveDisks->contains(diskNumber))
    return std::optional<std::string>(
        Sprintf("'Disk #%d' holds the system drive %s", diskNumber, morvath::common::config::Paths().SystemDriveDir));
  auto flags = util.Wmi->MicrosoftDisk(static_cast<uint32_t>(diskNumber));
  if (!flags) return Fail(Errorf("cannot tell whether 'Disk #%d' is the boot disk: %w", diskNumber, flags.error()));
  if (!flags->IsBoot || !flags->IsSystem)
    return Fail(Errorf("cannot tell whether 'Disk #%d' is the boot disk: Windows does not say", diskNumber));
  if (*flags->IsBoot) return std::optional<std::string>(Sprintf("'Disk #%d' is the boot disk", diskNumber));
  if (*flags->IsSystem) return std::optional<std::string>(Sprintf("'Disk #%d' holds the system partition", diskNumber));
  return std::optional<std::string>();
}

Status CheckLetterNamesDisk(Util& util, int diskNumber, const std::string& letter) {
  // Expects exactly one partition on the disk and compares that partition's volume path, ignoring
  // case, with the volume the letter's mount point names. An empty volume path also fails.
  auto partitions = util.Wmi->ListDiskPartitions(static_cast<uint32_t>(diskNumber));
  if (!partitions) return Fail(partitions.error());
  if (partitions->size() != 1)
    return Fail(Errorf("Expected one partition on 'Disk #%d' before formatting, found %d", diskNumber,
                       partitions->size()));
  const std::string volume = adisk::VolumePathOf(partitions->front().AccessPaths);
  auto mounted = util.Disk->GetVolumeNameForVolumeMountPoint(letter + ":\\");
  if (!mounted) return Fail(Errorf("Failed to read the volume at %s: before formatting: %w", letter, mounted.error()));
  if (volume.empty() || !morvath::common::text::EqualFold(*mounted, volume))
    return Fail(Errorf("Drive %s: names volume %s, not the new partition %s of 'Disk #%d'; not formatting", letter,
                       *mounted, volume, diskNumber));
  return Ok();
}

namespace {

// The block devices of the instance joined to the disks Windows sees, and
// those disks.
struct MappedDevices {
  // The joined mapping entries; selection flags, names, letters and partition styles are written
  // into them.
  std::vector<adisk::DeviceMapping> Devices;
  // The WMI disk list; PrepareDevice looks up each device's drive in it by DeviceId.
  std::vector<types::Win32_DiskDrive> Disks;
};

// Reads the three sources in order: the IMDS mapping, the WMI disk list and the NVMe ids. It then
// joins them. Every failure is logged and returned before Execute touches the service or any disk.
Result<MappedDevices> MapInstanceDevices(Util& util) {
  types::Logger& log = *util.Logger;
  auto mapping = adisk::GetBlockDeviceMapping(*util.Imds);
  if (!mapping) {
    log.Errorf("Failed to retrieve block device mapping from IMDS: %w", mapping.error());
    return Fail(mapping.error());
  }
  auto disks = util.Wmi->ListDisks();
  if (!disks) {
    log.Errorf("Failed to list disk drives with WMI: %w", disks.error());
    return Fail(disks.error());
  }
  auto ids = adisk::GetKelbNvmeIds(*util.Runner, log, *util.File, *util.Permission, true);
  if (ids.Err) {
    log.Errorf("Failed calling kelbnvme-id.exe: %w", *ids.Err);
    return Fail(*ids.Err);
  }
  auto joined = adisk::MapDevices(log, *util.Wmi, *disks, std::move(*mapping), ids.Ids);
  if (!joined) {
    log.Error(joined.error().Message());
    return Fail(joined.error());
  }
  return MappedDevices{std::move(*joined), std::move(*disks)};
}

// Marks the devices to initialize: every one but the root device, or those
// the inputs name (their letters reserved).
void SelectDevices(const VolumeInitialization& inputs, std::vector<adisk::DeviceMapping>& devices,
                   adisk::ReservedLetters& reserved, types::Logger& log) {
  if (inputs.Initialize == AllDevices) {
    // With "all", the selection is made by the Device field alone; only an entry whose device is
    // "root" stays unselected.
    for (auto& m : devices) m.Initialize = m.Device != kRootDevice;
    return;
  }
  for (const auto& v : inputs.Devices) {
    // The letter is reserved even when the device is missing from the mapping below.
    if (!v.Letter.empty()) reserved[v.Letter] = true;
    auto set = SetDeviceMapParam(devices, v.Device, true, v.Name, v.Letter, v.Partition.str());
    // A device missing from the mapping is logged and skipped; it does not fail the task.
    if (!set) {
      log.Errorf("Device isn't found in device mapping, skipping initialization: %s", v.Device);
      continue;
    }
    // The whole vector is replaced by the copy SetDeviceMapParam returned with one entry changed.
    devices = std::move(*set);
  }
}

// Brings an empty disk online and writable, partitions it, formats its volume
// under the next free letter, labels it and, for an instance-store volume,
// leaves the notice; the letter.
Result<std::string> InitializeEmptyDisk(Util& util, const adisk::DeviceMapping& m, const types::Win32_DiskDrive& drive,
                                        int diskNumber, int& labelCounter) {
  types::Logger& log = *util.Logger;
  // The steps run in this order: online, writable, partition table, pick a letter, partition, wait
  // for the letter, verify, format, label, notice. Any failure stops the disk and the task at that
  // point.
  if (auto st = util.Disk->SetDiskAttributes(m.DeviceId, morvath::sys::disk::kAttributeOffline, false, true); !st) {
    log.Errorf("Error setting diskDrive online: %v", st.error());
    return Fail(st.error());
  }
  if (auto st = util.Disk->SetDiskAttributes(m.DeviceId, morvath::sys::disk::kAttributeReadOnly, false, true); !st) {
    log.Errorf("Error setting diskDrive write permission: %v", st.error());
    return Fail(st.error());
  }
  std::string style = m.Partition;
  // A configured style wins. Otherwise a disk of exactly kGptThreshold bytes gets GPT, and one
  // byte less gets MBR.
  if (style == adisk::kUndefinedPartition) style = drive.Size < kGptThreshold ? std::string(Mbr) : std::string(Gpt);
  if (auto st = util.Disk->InitializeDisk(m.DeviceId, style); !st) {
    log.Errorf("Error initializing volume: %v", st.error());
    return Fail(st.error());
  }
  auto volumes = util.Wmi->ListVolumes();
  if (!volumes) return Fail(volumes.error());
  // The letter is picked from the current volumes, with an empty reserved set, before the
  // partition exists. The wait below then expects this letter on this disk.
  auto letter = adisk::GetNextAutoAssignedLetter({}, *volumes);
  if (!letter) {
    log.Error(letter.error().Message());
    return Fail(letter.error());
  }
  if (auto st = CreatePartition(util, m.DeviceId, style); !st) {
    log.Errorf("Error creating partition: %v", st.error());
    return Fail(st.error());
  }
  // The wait is at most kLetterWait; its error is returned without a log line here.
  if (auto st = adisk::waitForDriveLetterAssignment(util, diskNumber, *letter, kLetterWait); !st)
    return Fail(st.error());
  // The letter must still name this disk's new volume: format.com would
  // wipe whatever volume it names.
  if (auto st = CheckLetterNamesDisk(util, diskNumber, *letter); !st) {
    log.Errorf("Not formatting volume: %v", st.error());
    return Fail(st.error());
  }
  auto formatted = FormatVolume(util, *letter);
  if (formatted.Err) {
    log.Errorf("Error formatting volume: %v. Output: %s", *formatted.Err, formatted.Output);
    return Fail(*formatted.Err);
  }
  const std::string driveText = *letter + ":";
  // The volume functions take a root with its backslash ("E:\").
  const std::string root = driveText + "\\";
  // A configured name wins. Only the default ephemeral label advances labelCounter, so the
  // defaults are numbered 0, 1, … in device order, skipping named disks.
  if (!m.Name.empty()) {
    if (auto st = util.Disk->SetVolumeLabel(root, m.Name); !st) return Fail(st.error());
  } else if (m.Ephemeral) {
    if (auto st = util.Disk->SetVolumeLabel(root, Sprintf(kDefaultEphemeralLabel, labelCounter)); !st)
      return Fail(st.error());
    ++labelCounter;
  }
  // The notice is written for every ephemeral disk, whether or not it was given a name.
  if (m.Ephemeral) {
    if (auto st = CreateImportantFile(util, driveText); !st) {
      log.Errorf("Error creating Important.txt: %v", st.error());
      return Fail(st.error());
    }
  }
  log.Infof("Successfully initialized device %s with drive letter %s", m.DeviceName, driveText);
  // Returns the bare letter, such as "D", without a colon.
  return *letter;
}

// One selected device: the disk it is, the checks that keep the system disk
// and any disk with content untouched, its initialization, and the letter
// it should have.
Status PrepareDevice(Util& util, const adisk::DeviceMapping& m, const std::vector<types::Win32_DiskDrive>& disks,
                        const Result<std::set<int>>& systemDriveDisks, adisk::ReservedLetters& reserved,
                        int& labelCounter) {
  types::Logger& log = *util.Logger;
  auto drive = FindWin32DiskDrive(m.DeviceId, disks);
  if (!drive) return Fail(drive.error());
  auto number = adisk::DiskNumber(m.DeviceId);
  // A disk number that is negative or above INT32_MAX is rejected before the narrowing cast below.
  if (!number || *number < 0 || *number > INT32_MAX)
    return Fail(Errorf("Error converting 'disk index' to an integer value: %w",
                       number ? Errorf("disk number %d is out of range", *number) : number.error()));
  const int diskNumber = static_cast<int>(*number);
  // The running system's disk keeps its volumes and letters, whichever
  // entry the mapping filed it under. A disk that cannot be told apart from
  // it is not touched either, and the task fails: the disk asked for stays
  // blank, and that must not pass for success.
  auto systemDisk = SystemDiskReason(util, systemDriveDisks, diskNumber);
  if (!systemDisk) {
    log.Errorf("Not touching device %s: %v", m.DeviceName, systemDisk.error());
    return Fail(systemDisk.error());
  }
  // Returning here also skips the letter change further down, so the system disk keeps its
  // letters.
  if (*systemDisk) {
    log.Warnf("Not touching device %s: %v", m.DeviceName, **systemDisk);
    return Ok();
  }
  // The raw emptiness check runs first. The WMI partition check then gets a veto of its own.
  auto empty = DiskIsEmpty(util, m.DeviceId);
  if (!empty) {
    log.Errorf("Encountered error while checking whether disk is empty: %v", empty.error());
    return Fail(empty.error());
  }
  auto hasPartition = util.Wmi->DiskHasPartition(diskNumber);
  if (!hasPartition) return Fail(hasPartition.error());

  // Stays empty for a skipped disk; GetDesiredLetter then receives no current letter.
  std::string current;
  // Only a layout that proves the disk empty lets it be written; a
  // partition WMI still reports vetoes it too.
  if (!*empty || *hasPartition) {
    log.Warnf("Device is not empty, skipping initialization: %s", m.DeviceName);
  } else {
    auto letter = InitializeEmptyDisk(util, m, *drive, diskNumber, labelCounter);
    if (!letter) return Fail(letter.error());
    current = std::move(*letter);
  }

  // The volumes are read again so that a volume just created on this disk is included.
  auto volumes = util.Wmi->ListVolumes();
  if (!volumes) return Fail(volumes.error());
  const std::string desired =
      adisk::GetDesiredLetter(log, *volumes, current, m.Letter, m.DeviceName, m.Ephemeral, reserved);
  // An empty desired letter means no change is made.
  if (!desired.empty())
    adisk::changeDriveLetterForInitializedVolume(log, *util.Disk, *util.Wmi, *volumes, diskNumber, m.DeviceName,
                                                 desired, reserved);
  return Ok();
}

}  // namespace

// The previous status and the stage are ignored. The result is Success or the first device's
// error, and devices after a failing one are not processed.
Result<TaskStatus> VolumeInitialization::Execute(Util& util, const TaskStatus&, const Stage&) {
  types::Logger& log = *util.Logger;
  log.Info("Executing initialize volume.");
  auto mapped = MapInstanceDevices(util);
  if (!mapped) return Fail(mapped.error());
  adisk::ReservedLetters reserved;
  // The reserved map filled here is also passed to every PrepareDevice call for lettering.
  SelectDevices(*this, mapped->Devices, reserved, log);

  // Read once, before any disk is touched; every selected disk is checked
  // against it, whatever key or name selected it.
  const auto systemDriveDisks = SystemDriveDisks(util);

  const std::string hwDetection(kShellHardwareDetection);
  // A failed status read is only logged; status.Current still drives both the stop and the
  // restore.
  auto status = util.Svc->GetServiceStatus(hwDetection);
  if (status.Err) log.Errorf("Error getting status of ShellHWDetection: %v", *status.Err);
  // A failed stop is logged and the task goes on.
  if (auto st = StopService(hwDetection, status.Current, util); !st)
    log.Errorf("Error stopping ShellHWDetection: %v", st.error());
  // Restored on every way out once the service was paused.
  const morvath::common::scope::ScopeExit restoreService([&util, &hwDetection, previous = status.Current] {
    // Uses the state captured before the stop, so the restore matches what the service was doing.
    // A failed restore is logged and does not change the task's result.
    if (auto st = ResumeService(hwDetection, previous, util); !st)
      util.Logger->Errorf("Error restoring ShellHWDetection to %v: %v", svc::ToString(previous), st.error());
  });

  // Shared by all devices so that the default labels never repeat within one run.
  int labelCounter = 0;
  for (const auto& m : mapped->Devices) {
    // Skips devices that were not selected and those that no Windows disk was joined to.
    if (!m.Initialize || m.DeviceId.empty()) continue;
    // The first failing device ends the task; the scope guard still restores the service.
    if (auto st = PrepareDevice(util, m, mapped->Disks, systemDriveDisks, reserved, labelCounter); !st) {
      return Fail(st.error());
    }
  }
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::initializevolume
