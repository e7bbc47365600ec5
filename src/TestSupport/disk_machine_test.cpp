#include "TestSupport/disk_machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/disk/letters.h"
#include "Agent/disk/mapping.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/fake_wmi.h"

namespace morvath::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kSystemReserved = "\\\\?\\Volume{6d6f7276-0000-0000-0000-000000000001}\\";
constexpr std::string_view kRootVolume = "\\\\?\\Volume{6d6f7276-0000-0000-0000-000000000002}\\";
constexpr uint64_t kRootSize = 64ULL << 30;
constexpr uint64_t kRootStart = 525336576;  // behind a 500 MiB system partition at 1 MiB

// C: behind a system partition on disk 0 with free space after it; disk 1
// blank, offline and read-only, as a block-store volume arrives; disk 4 an
// NVMe block-store disk the identification tool names.
std::string MachineJson() {
  return std::string(R"({
  "disks": [
    {"number": 0, "size": 68719476736, "model": "Talvern Virtual Disk", "serialNumber": "root",
     "scsiPort": 0, "scsiTargetId": 0, "boot": true, "system": true, "offline": false, "readOnly": false,
     "style": "mbr", "signature": 1297044054, "partitions": [
       {"offset": 1048576, "length": 524288000, "mbrType": 7, "active": true, "system": true,
        "volume": "\\\\?\\Volume{6d6f7276-0000-0000-0000-000000000001}\\"},
       {"offset": 525336576, "length": 32212254720, "mbrType": 7,
        "volume": "\\\\?\\Volume{6d6f7276-0000-0000-0000-000000000002}\\"}]},
    {"number": 1, "size": 8589934592, "model": "Talvern Virtual Disk", "serialNumber": "data",
     "scsiPort": 0, "scsiTargetId": 1, "boot": false, "system": false, "offline": true, "readOnly": true,
     "style": "raw", "partitions": []},
    {"number": 4, "size": 8589934592, "model": "Velk Ductel B NVMe", "serialNumber": "vol0a1b2c3d4e5f6a7b8",
     "scsiPort": 1, "scsiTargetId": 0, "boot": false, "system": false, "offline": false, "readOnly": false,
     "style": "raw", "partitions": [], "nvmeVolumeId": "vol-0a1b2c3d4e5f6a7b8", "nvmeDeviceName": "/dev/sdg"}],
  "volumes": [
    {"id": "\\\\?\\Volume{6d6f7276-0000-0000-0000-000000000001}\\", "fileSystem": "NTFS",
     "label": "System Reserved", "letters": []},
    {"id": "\\\\?\\Volume{6d6f7276-0000-0000-0000-000000000002}\\", "fileSystem": "NTFS", "label": "",
     "letters": ["C"], "host": true},
    {"id": "\\\\?\\Volume{6d6f7276-0000-0000-0000-00000000005a}\\", "fileSystem": "NTFS", "label": "",
     "letters": ["Z"], "host": true}],
  "nextVolume": 1
})");
}

constexpr std::string_view kMachineFile = "C:\\machine\\disks.json";
const std::string kDisk1 = "\\\\.\\PHYSICALDRIVE1";

// The machine with its faces: the production disk manager over its device
// calls, and the production WMI provider over its rows.
struct Rig {
  FakeFileSystem files;
  DiskMachine machine{files, std::string(kMachineFile)};
  morvath::sys::disk::Management disks{std::make_shared<MachineDeviceIo>(machine)};
  FakeWmiProvider wmi;

  Rig() {
    files.AddFile(std::string(kMachineFile), MachineJson());
    wmi.Backend().SetQueryHandler(
        [this](const std::string& wql, const std::string&) { return AnswerDiskQuery(machine, wql); });
  }
  MachineState State() {
    auto s = machine.Read();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : MachineState{};
  }
  std::string VolumeOnDisk1() {
    auto s = State();
    const auto* d = s.FindDisk(1);
    return d && !d->Partitions.empty() ? d->Partitions.back().Volume : "";
  }
};

TEST(DiskMachineTest, WhatTheDiskManagerWritesWmiAndTheToolsSee) {
  Rig r;
  auto head = r.disks.ReadRawBytes(kDisk1, 4096);
  ASSERT_TRUE(head);
  EXPECT_EQ(std::count(head->begin(), head->end(), 0), 4096);

  // Arrived offline and read-only: nothing is written until both are cleared.
  auto refused = r.disks.InitializeDisk(kDisk1, "mbr");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Error initializing volume: The device is not ready.");
  ASSERT_TRUE(r.disks.SetDiskAttributes(kDisk1, morvath::sys::disk::kAttributeOffline, false, true));
  refused = r.disks.InitializeDisk(kDisk1, "mbr");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Error initializing volume: The media is write protected.");
  ASSERT_TRUE(r.disks.SetDiskAttributes(kDisk1, morvath::sys::disk::kAttributeReadOnly, false, true));
  ASSERT_TRUE(r.disks.InitializeDisk(kDisk1, "mbr"));
  ASSERT_TRUE(r.disks.PartitionDriveMbr(kDisk1));

  // The new partition is on the disk and in WMI, with a volume and no letter.
  auto info = r.disks.GetPartitionInfo(kDisk1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Style, morvath::sys::disk::kStyleMbr);
  EXPECT_EQ(info->Used, 1u);
  head = r.disks.ReadRawBytes(kDisk1, 4096);
  EXPECT_EQ((*head)[510], 0x55);
  EXPECT_EQ(*r.wmi.DiskHasPartition(1), true);
  const std::string volume = r.VolumeOnDisk1();
  ASSERT_THAT(volume, ::testing::StartsWith("\\\\?\\Volume{"));
  auto partitions = r.wmi.ListDiskPartitions(1);
  ASSERT_TRUE(partitions);
  ASSERT_EQ(partitions->size(), 1u);
  EXPECT_THAT(partitions->front().AccessPaths, ElementsAre(volume));
  EXPECT_EQ(r.State().FindDisk(1)->Partitions.front().Offset, 2097152u);

  // A letter shows in the volume list and in the associations the agent reads.
  ASSERT_TRUE(r.disks.SetVolumeMountPoint("E:\\", volume));
  EXPECT_EQ(*r.disks.GetVolumeNameForVolumeMountPoint("E:\\"), volume);
  auto assocs = r.wmi.GetDiskToPartitionAssocs();
  ASSERT_TRUE(assocs);
  EXPECT_EQ(*morvath::agent::disk::GetPartitions(1, *assocs), (std::map<std::string, std::string>{{"0", "E"}}));
  EXPECT_EQ(*morvath::agent::disk::DisksWithLetter("C", *assocs), std::set<int>{0});
  EXPECT_THAT(r.wmi.ListDiskPartitions(1)->front().AccessPaths, ElementsAre("E:\\", volume));

  // No label on a RAW volume; format gives it a file system, then it takes one.
  auto label = r.disks.SetVolumeLabel("E:\\", "data");
  ASSERT_FALSE(label);
  EXPECT_TRUE(label.error().HasCode(1005));
  const ToolRun formatted = RunFormat(r.machine, {"E:", "/fs:NTFS", "/q", "/y"});
  EXPECT_EQ(formatted.ExitCode, 0) << formatted.Output;
  EXPECT_THAT(formatted.Output, HasSubstr("The new file system is NTFS."));
  ASSERT_TRUE(r.disks.SetVolumeLabel("E:\\", "data"));
  auto volumes = r.wmi.ListVolumes();
  ASSERT_TRUE(volumes);
  auto e = std::find_if(volumes->begin(), volumes->end(), [](const auto& v) { return v.DriveLetter == "E:"; });
  ASSERT_NE(e, volumes->end());
  EXPECT_EQ(e->DeviceId, volume);
  EXPECT_EQ(e->Label, "data");
  EXPECT_EQ(e->FreeSpace, (8ULL << 30) - 2097152);

  // Its files follow its letter, through a move that gives the new letter first.
  ASSERT_TRUE(r.files.WriteFile("C:\\machine\\letters\\E\\note.txt", "kept", 0666));
  ASSERT_TRUE(morvath::agent::disk::ChangeDriveLetter(r.disks, "E", "F", volume));
  EXPECT_EQ(r.files.Contents("C:\\machine\\letters\\F\\note.txt"), "kept");
  EXPECT_FALSE(r.files.Exists("C:\\machine\\letters\\E"));
  EXPECT_FALSE(r.disks.GetVolumeNameForVolumeMountPoint("E:\\"));
  // A letter another volume holds is refused.
  auto held = r.disks.SetVolumeMountPoint("C:\\", volume);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().HasCode(145));
  // Formatting again empties it.
  EXPECT_EQ(RunFormat(r.machine, {"F:", "/fs:NTFS", "/q", "/y"}).ExitCode, 0);
  EXPECT_FALSE(r.files.Exists("C:\\machine\\letters\\F\\note.txt"));
  EXPECT_EQ(RunFormat(r.machine, {"Q:", "/fs:NTFS", "/q", "/y"}).Output, "Invalid drive: no volume has this letter.\r\n");
  EXPECT_EQ(RunFormat(r.machine, {"C:", "/fs:NTFS", "/q", "/y"}).ExitCode, 4) << "never the prefix's own drive";
}

TEST(DiskMachineTest, GptDiskShowsItsDataPartitionButNotTheReservedOne) {
  Rig r;
  ASSERT_TRUE(r.disks.SetDiskAttributes(kDisk1, morvath::sys::disk::kAttributeOffline, false, true));
  ASSERT_TRUE(r.disks.SetDiskAttributes(kDisk1, morvath::sys::disk::kAttributeReadOnly, false, true));
  ASSERT_TRUE(r.disks.InitializeDisk(kDisk1, "gpt"));
  ASSERT_TRUE(r.disks.PartitionDriveGpt(kDisk1));
  auto info = r.disks.GetPartitionInfo(kDisk1);
  EXPECT_EQ(info->Style, morvath::sys::disk::kStyleGpt);
  EXPECT_EQ(info->Used, 2u);
  const auto disk = *r.State().FindDisk(1);
  ASSERT_EQ(disk.Partitions.size(), 2u);
  EXPECT_TRUE(disk.Partitions[0].Volume.empty()) << "the reserved partition has no volume";
  EXPECT_EQ(disk.Partitions[1].Offset, 18874368u);
  EXPECT_EQ(disk.Partitions[1].GptType, "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");
  auto partitions = r.wmi.ListDiskPartitions(1);
  ASSERT_EQ(partitions->size(), 1u);
  EXPECT_THAT(partitions->front().AccessPaths, ElementsAre(disk.Partitions[1].Volume));
  EXPECT_EQ(*r.wmi.GetPartitionType(1), "GPT: Basic Data");
}

// A new table is what it is on a real disk: the partitions and volumes that
// were there are gone, so a write that reaches the wrong disk shows.
TEST(DiskMachineTest, ANewTableTakesTheVolumesWithIt) {
  Rig r;
  ASSERT_TRUE(r.disks.InitializeDisk("\\\\.\\PHYSICALDRIVE0", "gpt"));
  auto state = r.State();
  EXPECT_TRUE(state.Disks.front().Partitions.empty());
  EXPECT_EQ(state.VolumeAt("C"), nullptr);
  auto assocs = r.wmi.GetDiskToPartitionAssocs();
  EXPECT_TRUE(morvath::agent::disk::DisksWithLetter("C", *assocs)->empty());
}

TEST(DiskMachineTest, DiskpartExtendsTheRootVolumeOverTheFreeSpaceBehindIt) {
  Rig r;
  const std::string script = "Select Disk 0\nSelect Volume C\nExtend";
  ToolRun run = RunDiskpart(r.machine, script);
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_THAT(run.Output, HasSubstr("DiskPart successfully extended the volume."));
  auto disk = *r.State().FindDisk(0);
  EXPECT_EQ(disk.Partitions[1].Offset, kRootStart);
  EXPECT_EQ(disk.Partitions[1].Length, kRootSize - kRootStart);
  EXPECT_EQ(disk.Partitions[1].Volume, kRootVolume);
  EXPECT_EQ(disk.Partitions[0].Volume, kSystemReserved) << "the system partition stays as it was";
  EXPECT_EQ(disk.Partitions[0].Length, 524288000u);

  run = RunDiskpart(r.machine, script);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_THAT(run.Output, HasSubstr("There is not enough usable space for this operation."));
  EXPECT_EQ(r.State().FindDisk(0)->Partitions[1].Length, kRootSize - kRootStart);
  run = RunDiskpart(r.machine, "Select Disk 1\nSelect Volume C\nExtend");
  EXPECT_EQ(run.ExitCode, 2) << "C: is not on disk 1";
}

TEST(DiskMachineTest, TheNvmeToolNamesTheBlockStoreDisks) {
  Rig r;
  const auto ids = morvath::agent::disk::ParseKelbNvmeIds(KelbNvmeIdOutput(r.State()));
  ASSERT_FALSE(ids.Err);
  EXPECT_THAT(ids.Ids, ElementsAre(morvath::agent::disk::KelbNvmeId{"4", "vol-0a1b2c3d4e5f6a7b8", "/dev/sdg"}));
}

TEST(DiskMachineTest, QueriesItDoesNotModel) {
  Rig r;
  // Another class falls through to the scripted rows.
  EXPECT_FALSE(AnswerDiskQuery(r.machine, "SELECT Version FROM Win32_OperatingSystem "));
  // A disk class asked another way is an error, never a guess.
  auto odd = AnswerDiskQuery(r.machine, "SELECT DiskIndex, Type FROM Win32_DiskPartition where Index=0");
  ASSERT_TRUE(odd);
  ASSERT_FALSE(*odd);
  EXPECT_THAT(odd->error().Message(), HasSubstr("answers no such query"));
  // An unreadable machine file fails the query with its name.
  r.files.AddFile(std::string(kMachineFile), "{\"disks\": [{\"numbr\": 1}]}");
  auto broken = r.wmi.ListDisks();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("C:\\machine\\disks.json"));
}

}  // namespace
}  // namespace morvath::testing
