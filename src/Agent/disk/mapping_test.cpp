/*
 * Tests the disk mapping code: reading the block-device mapping from instance metadata, parsing
 * the NVMe identification tool's output, and matching Windows disks to metadata entries by SCSI
 * target id, tool names and WMI identity. It also covers xvd naming, printing, partition-letter
 * lookup and the choice of which tool copy to run. Small helpers build WMI disk rows, metadata
 * entries and a one-line summary per mapping, so each case compares against short text. Each case
 * builds its own FakeUtil, which supplies fake metadata, WMI, logger, runner, file and permission
 * services.
 */
#include "Agent/disk/mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::disk {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakeUtil;

// Builds a Win32_DiskDrive whose DeviceId ends in the disk number, which MapDevices reads back as
// the disk index; a non-numeric suffix makes the mapping fail (see
// IdentityQueryFailuresEndTheMapping). The size is fixed at 8 GiB, that is 8 << 30 = 8589934592
// bytes.
types::Win32_DiskDrive Disk(int number, std::string model, uint16_t target = 0, std::string serial = "") {
  types::Win32_DiskDrive d;
  d.DeviceId = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
  d.Model = std::move(model);
  d.SCSITargetId = target;
  d.SerialNumber = std::move(serial);
  d.Size = 8ULL << 30;
  return d;
}

// MSFT_Disk rows per disk number, answered by the WHERE clause.
void SetMicrosoftDisks(FakeUtil& f, std::map<uint32_t, types::MSFT_Disk> byNumber) {
  // Only MSFT_Disk queries that carry "WHERE Number=" are answered; any other query gets
  // std::nullopt, so this handler does not answer it.
  f.wmi->Backend().SetQueryHandler(
      [byNumber](const std::string& wql, const std::string&) -> std::optional<Result<std::vector<Value>>> {
        const std::string key = "WHERE Number=";
        const auto at = wql.find(key);
        if (wql.find("FROM MSFT_Disk") == std::string::npos || at == std::string::npos) return std::nullopt;
        // std::stoul reads the digits after the key and stops at the first non-digit, so "...
        // WHERE Number=2" selects disk 2.
        const auto n = static_cast<uint32_t>(std::stoul(wql.substr(at + key.size())));
        auto it = byNumber.find(n);
        // A number with no configured row yields an empty row set rather than an error, as a disk
        // with no identity data would.
        if (it == byNumber.end()) return std::vector<Value>{};
        return std::vector<Value>{morvath::testing::WmiRow(it->second)};
      });
}

// std::nullopt leaves that MSFT_Disk property absent, which differs from an empty string.
types::MSFT_Disk Msft(std::optional<std::string> uniqueId, std::optional<std::string> friendly) {
  types::MSFT_Disk d;
  d.UniqueId = std::move(uniqueId);
  d.FriendlyName = std::move(friendly);
  return d;
}

// A metadata entry with only its key and device name; DeviceId stays empty, so it starts without a
// disk.
DeviceMapping Meta(std::string key, std::string name) {
  DeviceMapping m;
  m.Device = std::move(key);
  m.DeviceName = std::move(name);
  return m;
}

// Device, DeviceName, disk number text ("" none), ephemeral.
std::vector<std::string> Summary(const std::vector<DeviceMapping>& list) {
  std::vector<std::string> out;
  for (const auto& m : list)
    out.push_back(m.Device + " " + m.DeviceName + " " + DiskNumberText(m.DeviceId) + (m.Ephemeral ? " eph" : ""));
  return out;
}

// The "brelo" key is listed but never fetched or returned, and the other keys keep their listing
// order.
TEST(MappingTest, BlockDeviceMappingSkipsTheIgnoredKeyAndKeepsOrder) {
  FakeUtil f;
  f.imds->MetaData["/block-device-mapping"] = "brelo\nroot\nephemeral0\n";
  f.imds->MetaData["/block-device-mapping/brelo"] = "sda1";
  f.imds->MetaData["/block-device-mapping/root"] = "/dev/sda1";
  f.imds->MetaData["/block-device-mapping/ephemeral0"] = "xvdb";
  auto list = GetBlockDeviceMapping(*f.imds);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(Summary(*list), ElementsAre("root /dev/sda1 ", "ephemeral0 xvdb "));
  // An entry read from metadata carries the Partition text "undefined" until something sets it.
  EXPECT_EQ((*list)[0].Partition, "undefined");
  EXPECT_THAT(f.imds->Calls, ElementsAre("GetMetaData /block-device-mapping", "GetMetaData /block-device-mapping/root",
                                         "GetMetaData /block-device-mapping/ephemeral0"));
  EXPECT_EQ((*list)[0].String(),
            "{Device: root, DeviceName: /dev/sda1, DeviceId: , Ephemeral: false, Initialize: false, Name: , Letter: , "
            "Partition: undefined}");

  // A failure fetching any single entry fails the whole call, and its message is passed through
  // without a prefix.
  f.imds->MetaDataErrors["/block-device-mapping/ephemeral0"] = Error("The metadata request failed: timeout");
  auto failed = GetBlockDeviceMapping(*f.imds);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "The metadata request failed: timeout");
}

TEST(MappingTest, ToolOutputParsing) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<KelbNvmeId> want;
    std::string error;
  };
  // Blocks start at "Disk Number"; keys and values are trimmed, CR LF and blank lines are
  // accepted, unknown keys are skipped, and a value ends at its next colon. On a malformed line
  // the records parsed so far are still returned beside the error, for example {"0", "", ""}. The
  // three record fields are disk number, volume id and device name.
  const std::vector<Case> cases = {
      {"two blocks, CR LF and blanks",
       "\r\nDisk Number: 0\r\nVolume ID: vol0123\r\nDevice Name: sda1\r\n\r\nDisk Number: 1 \r\n Volume ID : vol9\r\n"
       "Device Name: xvdf\r\n  \r\n",
       {{"0", "vol0123", "sda1"}, {"1", "vol9", "xvdf"}},
       ""},
      {"other keys ignored, a value keeps its text before a colon",
       "Disk Number: 2\nSerial: x\nDevice Name: /dev/xvdg:extra\n",
       {{"2", "", "/dev/xvdg"}},
       ""},
      {"empty output", "   \r\n", {}, ""},
      {"line without colon", "Disk Number: 0\nnonsense\n", {{"0", "", ""}},
       "Kelbnvme-id key/value mapping is malformed."},
      {"field before any disk", "Volume ID: vol1\nDisk Number: 0\n", {}, "Kelbnvme-id output is malformed"},
      {"field twice", "Disk Number: 0\nDevice Name: sda1\nDevice Name: xvdb\n", {{"0", "", "sda1"}},
       "Kelbnvme-id output is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseKelbNvmeIds(c.output);
    EXPECT_EQ(got.Ids, c.want);
    // An empty expected error means no error may be set.
    EXPECT_EQ(got.Err ? got.Err->Message() : "", c.error);
  }
}

TEST(MappingTest, NamingRules) {
  struct Case {
    std::string name;
    std::vector<DeviceMapping> meta;
    std::vector<types::Win32_DiskDrive> disks;
    std::map<uint32_t, types::MSFT_Disk> msft;
    std::vector<KelbNvmeId> ids;
    std::vector<std::string> want;
    std::string error;
  };
  const std::string nvme = "Qarn NVMe Disk";
  // Rules the cases show. An NVMe disk whose serial begins "vol", or whose WMI UniqueId or
  // FriendlyName marks block store, takes the tool's name for its number; "sda1" matches the entry
  // "/dev/sda1". Other NVMe disks are instance store, named nvmeSsd<k> and /dev/nvme<k>n1 with k
  // counting from 0, and marked ephemeral. Plain disks match by SCSI target id through XvdName. A
  // name with no entry gets a new entry kelb<disk number + 2>, e.g. disk 2 gives kelb4. Results
  // come out in disk-number order.
  const std::vector<Case> cases = {
      {"NVMe root named by the tool as sda1",
       {Meta("root", "/dev/sda1")},
       {Disk(0, nvme, 0, "vol0abc")},
       {},
       {{"0", "vol0abc", "sda1"}},
       {"root /dev/sda1 0"},
       ""},
      {"two NVMe block-store disks attached later become kelb3 and kelb4",
       {Meta("root", "/dev/sda1")},
       {Disk(2, nvme, 0, "vol2"), Disk(0, nvme, 0, "vol0"), Disk(1, nvme, 0, "vol1")},
       {},
       {{"0", "", "sda1"}, {"1", "", "xvdf"}, {"2", "", "xvdg"}},
       {"root /dev/sda1 0", "kelb3 xvdf 1", "kelb4 xvdg 2"},
       ""},
      {"block store known by its WMI identity only",
       {Meta("root", "/dev/sda1")},
       {Disk(0, nvme, 0, "0000_0000"), Disk(1, "Qarn nvme", 0, "1111")},
       {{0, Msft("vol-0", std::nullopt)}, {1, Msft(std::nullopt, "Qarn Ductel Block Store")}},
       {{"0", "", "sda1"}, {"1", "", "/dev/sdb"}},
       {"root /dev/sda1 0", "kelb3 /dev/sdb 1"},
       ""},
      {"two NVMe instance-store disks",
       {Meta("root", "/dev/sda1")},
       {Disk(0, nvme, 0, "vol0"), Disk(1, nvme, 0, "Velk-1"), Disk(2, nvme, 0, "AB")},
       {{1, Msft(std::nullopt, std::nullopt)}, {2, Msft(std::nullopt, "Qarn INSTANCE STORAGE")}},
       {{"0", "", "sda1"}},
       {"root /dev/sda1 0", "nvmeSsd0 /dev/nvme0n1 1 eph", "nvmeSsd1 /dev/nvme1n1 2 eph"},
       ""},
      {"SCSI ids 0, 1, 25, 26 and 27; ephemeral keys",
       {Meta("root", "/dev/sda1"), Meta("ephemeral0", "xvdb"), Meta("ebs1", "xvdz"), Meta("ebs2", "xvdaa"),
        Meta("ephemeral1", "xvdab")},
       {Disk(0, "Qarn Virtual Disk", 0), Disk(1, "Qarn Virtual Disk", 1), Disk(2, "Qarn Virtual Disk", 25),
        Disk(3, "Qarn Virtual Disk", 26), Disk(4, "Qarn Virtual Disk", 27)},
       {},
       {},
       {"root /dev/sda1 0", "ephemeral0 xvdb 1 eph", "ebs1 xvdz 2", "ebs2 xvdaa 3", "ephemeral1 xvdab 4 eph"},
       ""},
      {"a SCSI id whose name is not in the mapping",
       {Meta("root", "/dev/sda1"), Meta("ebs9", "xvdq")},
       {Disk(0, "Virtual", 0), Disk(1, "Virtual", 5)},
       {},
       {},
       {},
       "Couldn't find device xvdf in device mapping"},
      {"no free entry left: kelb<n+2>; an entry no disk matched stays",
       {Meta("root", "/dev/sda1"), Meta("ebs9", "xvdq")},
       {Disk(0, "Virtual", 0), Disk(1, "Virtual", 16), Disk(2, "Virtual", 3)},
       {},
       {},
       {"root /dev/sda1 0", "ebs9 xvdq 1", "kelb4 kelb4 2"},
       ""},
      {"unmatched metadata entries stay without a disk",
       {Meta("root", "/dev/sda1"), Meta("ebs1", "xvdf")},
       {Disk(0, "Virtual", 0)},
       {},
       {},
       {"root /dev/sda1 0", "ebs1 xvdf "},
       ""},
      {"after an instance-store disk, plain disks are never matched",
       {Meta("root", "/dev/sda1"), Meta("ebs1", "xvdf")},
       {Disk(0, "Virtual", 0), Disk(1, nvme, 0, "Velk1"), Disk(2, "Virtual", 5)},
       {{1, Msft(std::nullopt, std::nullopt)}},
       {},
       {"root /dev/sda1 0", "ebs1 xvdf ", "nvmeSsd0 /dev/nvme0n1 1 eph", "kelb3 kelb3 2"},
       ""},
      {"no metadata entries at all",
       {},
       {Disk(1, "Virtual", 0), Disk(0, "Virtual", 0)},
       {},
       {},
       {"kelb2 kelb2 0", "kelb3 kelb3 1"},
       ""},
      {"an NVMe block-store disk the tool does not know",
       {Meta("root", "/dev/sda1")},
       {Disk(0, nvme, 0, "vol0")},
       {},
       {},
       {},
       "Can't find NVMe Kelb with disk number 0"},
  };
  // Each case gets a fresh FakeUtil, so one case's WMI rows or log messages never reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUtil f;
    SetMicrosoftDisks(f, c.msft);
    auto got = MapDevices(*f.logger, *f.wmi, c.disks, c.meta, c.ids);
    // Error cases check only the message; no partial result is inspected.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Summary(*got), c.want);
  }
}

// Two disks that answer to one key (a SCSI target id, a name from the NVMe
// tool) leave the key without a disk, and each disk keeps an entry of its
// own: no disk replaces another, none vanishes, none takes another's flags.
TEST(MappingTest, ADiskIsNeverFiledUnderAnotherDisksKey) {
  struct Case {
    std::string name;
    std::vector<DeviceMapping> meta;
    std::vector<types::Win32_DiskDrive> disks;
    std::vector<KelbNvmeId> ids;
    std::vector<std::string> want;
    std::vector<std::string> warn;
  };
  const std::string nvme = "Qarn NVMe Disk";
  const std::string plain = "Qarn Virtual Disk";
  // In the first case disks 1, 2 and 4 all sit at target 1, which names xvdb. One warning pairs
  // the first claimant with each later one, and every claimant gets its own kelb<n+2> entry. Disk
  // 3, at target 5 (xvdf), still takes ebs1. In the second case, disk 1 at target 0 finds root
  // taken and takes ebs1 (xvdb). Disk 2, at target 1, then also claims xvdb, so both lose it, and
  // disk 3 at target 0 goes on to ebs2.
  const std::vector<Case> cases = {
      // ebs2's volume is not attached yet: its entry stays free throughout.
      {"three disks at SCSI target id 1",
       {Meta("root", "/dev/sda1"), Meta("ephemeral0", "xvdb"), Meta("ebs1", "xvdf"), Meta("ebs2", "xvdg")},
       {Disk(0, plain, 0), Disk(1, plain, 1), Disk(2, plain, 1), Disk(3, plain, 5), Disk(4, plain, 1)},
       {},
       {"root /dev/sda1 0", "ephemeral0 xvdb ", "ebs1 xvdf 3", "ebs2 xvdg ", "kelb3 kelb3 1", "kelb4 kelb4 2",
        "kelb6 kelb6 4"},
       {"Disks 1 and 2 both answer to device xvdb (ephemeral0): leaving it unmapped",
        "Disks 1 and 4 both answer to device xvdb (ephemeral0): leaving it unmapped"}},
      {"a target-0 disk took the entry a later disk's target id names; a later target-0 disk passes it over",
       {Meta("root", "/dev/sda1"), Meta("ebs1", "xvdb"), Meta("ebs2", "xvdg")},
       {Disk(0, plain, 0), Disk(1, plain, 0), Disk(2, plain, 1), Disk(3, plain, 0)},
       {},
       {"root /dev/sda1 0", "ebs1 xvdb ", "ebs2 xvdg 3", "kelb4 kelb4 1", "kelb5 kelb5 2"},
       {"Disks 1 and 2 both answer to device xvdb (ebs1): leaving it unmapped"}},
      {"two NVMe block-store disks the tool gives one name",
       {Meta("root", "/dev/sda1")},
       {Disk(0, nvme, 0, "vol0"), Disk(1, nvme, 0, "vol1"), Disk(2, nvme, 0, "vol2")},
       {{"0", "", "sda1"}, {"1", "", "xvdf"}, {"2", "", "xvdf"}},
       {"root /dev/sda1 0", "kelb3 xvdf ", "kelb4 kelb4 1", "kelb5 kelb5 2"},
       {"Disks 1 and 2 both answer to device xvdf (kelb3): leaving it unmapped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUtil f;
    auto got = MapDevices(*f.logger, *f.wmi, c.disks, c.meta, c.ids);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Summary(*got), c.want);
    // The expected warnings are compared exactly, so these collisions must log nothing else as a
    // warning.
    EXPECT_EQ(f.logger->Messages(types::LogKind::kWarn), c.warn);
  }
}

TEST(MappingTest, IdentityQueryFailuresEndTheMapping) {
  FakeUtil f;
  // Every MSFT_Disk query in the storage namespace fails, so the identity check that an NVMe model
  // triggers cannot complete.
  f.wmi->Backend().FailQuery("MSFT_Disk", Error("RPC unavailable"), "ROOT/Microsoft/Windows/Storage");
  auto got = MapDevices(*f.logger, *f.wmi, {Disk(0, "NVMe", 0, "x")}, {}, {});
  ASSERT_FALSE(got);
  // The error keeps all three layers of prefixes, from the NVMe check down to the WMI fetch.
  EXPECT_EQ(got.error().Message(),
            "Failed to determine if the disk is NVMe Kelb: Failed to get disk's information: Failed to fetch the disk "
            "information: RPC unavailable");
  auto bad = Disk(0, "NVMe", 0, "x");
  // The device id no longer ends in digits, so the disk number cannot be parsed before any query
  // runs.
  bad.DeviceId = "\\\\.\\PHYSICALDRIVEx";
  auto badNumber = MapDevices(*f.logger, *f.wmi, {bad}, {}, {});
  ASSERT_FALSE(badNumber);
  EXPECT_THAT(badNumber.error().Message(), ::testing::StartsWith("Failed to determine if the disk is NVMe Kelb: Failed "
                                                                 "to convert disk index to an integer value: "));
}

TEST(MappingTest, XvdNames) {
  // The values fit a spreadsheet-column scheme after "xvd": 1 to 25 give one letter from b to z,
  // and 26 starts two letters. For 52 the first letter is index 52 / 26 - 1 = 1 ('b') and the
  // second is 52 % 26 = 0 ('a'), giving "xvdba".
  EXPECT_EQ(XvdName(1), "xvdb");
  EXPECT_EQ(XvdName(25), "xvdz");
  EXPECT_EQ(XvdName(26), "xvdaa");
  EXPECT_EQ(XvdName(27), "xvdab");
  EXPECT_EQ(XvdName(52), "xvdba");
}

TEST(MappingTest, PrintingSortsByDiskAndPutsTwoBlanksAfterEachLabel) {
  DeviceMapping a = Meta("ebs", "xvdf");
  a.DeviceId = "\\\\.\\PHYSICALDRIVE3";
  DeviceMapping b = Meta("ephemeral0", "xvdb");
  b.DeviceId = "\\\\.\\PHYSICALDRIVE1";
  b.Ephemeral = true;
  std::ostringstream out;
  // The entries are passed as disk 3 then disk 1, but they print as disk 1 then disk 3. Each label
  // is followed by a colon and two spaces, and every block ends with a blank line.
  PrintDiskInfo({a, b}, out);
  EXPECT_EQ(out.str(),
            "Disk Number:  1\nDevice Name:  xvdb\nEphemeral:  true\n\n"
            "Disk Number:  3\nDevice Name:  xvdf\nEphemeral:  false\n\n");
}

TEST(MappingTest, PartitionLettersOfOneDisk) {
  const auto assoc = [](std::string disk, std::string letter) {
    types::Win32_LogicalDiskToPartition a;
    a.Antecedent = "\\\\HOST\\root\\cimv2:Win32_DiskPartition.DeviceID=\"" + disk + "\"";
    a.Dependent = "\\\\HOST\\root\\cimv2:Win32_LogicalDisk.DeviceID=\"" + letter + ":\"";
    return a;
  };
  // Only disk 1's rows count: the "Disk #12" row is not taken as disk 1. Of disk 1's two rows, the
  // expected map holds only partition 0 with letter D.
  auto got = GetPartitions(1, {assoc("Disk #0, Partition #0", "C"), assoc("Disk #1, Partition #0", "D"),
                               assoc("Disk #1, Partition #1", "A"), assoc("Disk #12, Partition #3", "E")});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"0", "D"}}));
  // The same rows by letter: the disks holding it.
  const std::vector<types::Win32_LogicalDiskToPartition> rows = {
      assoc("Disk #0, Partition #0", "C"), assoc("Disk #1, Partition #0", "E"), assoc("Disk #12, Partition #3", "E")};
  // The sentinel {99} stands in for a failed lookup, so the letter F giving an empty set shows
  // that no match is not a failure.
  EXPECT_EQ(DisksWithLetter("C", rows).value_or(std::set<int>{99}), (std::set<int>{0}));
  EXPECT_EQ(DisksWithLetter("E", rows).value_or(std::set<int>{99}), (std::set<int>{1, 12}));
  EXPECT_EQ(DisksWithLetter("F", rows).value_or(std::set<int>{99}), (std::set<int>{}));

  // A three-digit disk number, a three-digit partition number and text without '#' each fail both
  // functions with the same message.
  for (const char* bad : {"Disk #123, Partition #0", "Disk #1, Partition #100", "Disk 1, Partition 0"}) {
    auto failed = GetPartitions(1, {assoc(bad, "D")});
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().Message(), "Failed to get the disk and partition numbers.");
    EXPECT_FALSE(DisksWithLetter("D", {assoc(bad, "D")})) << bad;
  }
}

// The shared copy of the tool runs only when administrators alone may change
// it and its folder; otherwise the bundled copy, with a warning.
TEST(MappingTest, ToolChoice) {
  const auto& paths = morvath::common::config::Paths();
  struct Case {
    std::string name;
    bool sharedExists;
    std::string openTo;  // path that ordinary users may change
    bool bundledExists;
    std::string wantTool;     // empty: error
    std::vector<std::string> wantWarn;
  };
  // The shared copy's parent folder; a folder that ordinary users can change disqualifies the copy
  // too.
  const std::string folder = morvath::common::config::ParentPath(paths.SharedNvmeIdToolPath);
  const std::vector<Case> cases = {
      {"protected shared copy", true, "", true, paths.SharedNvmeIdToolPath, {}},
      {"no shared copy", false, "", true, paths.NvmeIdToolPath, {}},
      {"shared copy writable by users", true, paths.SharedNvmeIdToolPath, true, paths.NvmeIdToolPath,
       {"Not using the Velk NVMe drivers kelbnvme-id.exe program, as accounts other than the administrators may "
        "change it: S-1-5-32-545 may change '" + paths.SharedNvmeIdToolPath + "'"}},
      {"its folder writable by users", true, folder, true, paths.NvmeIdToolPath,
       {"Not using the Velk NVMe drivers kelbnvme-id.exe program, as accounts other than the administrators may "
        "change it: S-1-5-32-545 may change '" + folder + "'"}},
      {"neither copy", false, "", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUtil f;
    // Only the file's existence matters for the choice; "MZ" is just some content.
    if (c.sharedExists) f.file->AddFile(paths.SharedNvmeIdToolPath, "MZ");
    if (c.bundledExists) f.file->AddFile(paths.NvmeIdToolPath, "MZ");
    if (!c.openTo.empty()) {
      auto open = morvath::testing::FakeAclManager::AdministratorsOnly();
      // Adds an allow entry for S-1-5-32-545, the built-in Users group, to an administrators-only
      // ACL; the warning then reports that this group may change the path.
      open.Entries.push_back({true, 0, 0x0002, "S-1-5-32-545"});
      f.permission->SetFileSecurity(c.openTo, open);
    }
    morvath::testing::FakeRunner::Response r;
    r.Stdout = "Disk Number: 0\r\nDevice Name: sda1\r\n";
    // Every run prints one block, so the parsed ids show which run happened without telling the
    // two tool copies apart.
    f.runner->SetDefault(r);
    auto got = GetKelbNvmeIds(*f.runner, *f.logger, *f.file, *f.util.Permission, true);
    EXPECT_EQ(f.logger->Messages(types::LogKind::kWarn), c.wantWarn);
    if (c.wantTool.empty()) {
      ASSERT_TRUE(got.Err);
      EXPECT_THAT(got.Err->Message(),
                  ::testing::StartsWith("Failed to use the kelbnvme-id.exe program bundled with the launch agent: "));
      // With neither copy present, no process is started at all.
      EXPECT_TRUE(f.runner->Calls().empty());
      continue;
    }
    ASSERT_FALSE(got.Err) << got.Err->Message();
    EXPECT_EQ(got.Ids, (std::vector<KelbNvmeId>{{"0", "", "sda1"}}));
    auto runs = f.runner->CallsOf("Output");
    ASSERT_EQ(runs.size(), 1u);
    // The recorded arguments hold just the chosen tool's path.
    EXPECT_THAT(runs[0].Args, ElementsAre(c.wantTool));
    const bool fellBack = c.wantTool != paths.SharedNvmeIdToolPath;
    // The first info message is the fall-back notice exactly when the bundled copy is the one run.
    EXPECT_EQ(f.logger->Messages(types::LogKind::kInfo).front() ==
                  "Falling back to the kelbnvme-id.exe program bundled with the launch agent.",
              fellBack);
  }
}

// A tool that exits with status 1 is not an error: the call returns no records, and the exit
// status goes to the info log after the fall-back notice, since only the bundled copy exists.
TEST(MappingTest, AFailingToolGivesNoRecordsAndNoError) {
  FakeUtil f;
  f.file->AddFile(morvath::common::config::Paths().NvmeIdToolPath, "MZ");
  morvath::testing::FakeRunner::Response r;
  r.ExitCode = 1;
  f.runner->SetDefault(r);
  auto got = GetKelbNvmeIds(*f.runner, *f.logger, *f.file, *f.util.Permission, true);
  EXPECT_FALSE(got.Err);
  EXPECT_TRUE(got.Ids.empty());
  EXPECT_THAT(f.logger->Messages(types::LogKind::kInfo),
              ElementsAre("Falling back to the kelbnvme-id.exe program bundled with the launch agent.",
                          "Encountered an error while calling kelbnvme-id.exe: exit status 1"));
}

}  // namespace
}  // namespace morvath::agent::disk
