/*
 * Tests the initializeVolume task in two ways: a table of inputs that must pass or fail
 * validation, and whole runs on Machine. Machine is a simulated set of disks whose fake disk
 * manager and WMI query handler both read and change the same disk and letter maps. One test
 * instead drives DiskIsEmpty and the task through the real disk manager over a fake device I/O, to
 * check layout parsing and that no write reaches a disk that is not empty. Results are read back
 * from the recorded manager calls, format.com runs, log messages and service calls.
 */
#include "Agent/task/initializevolume/initializevolume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Sys/disk/layout.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/test_paths.h"

namespace morvath::agent::task::initializevolume {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using morvath::testing::FakeUtil;
namespace svc = morvath::sys::svcmgr;
namespace layout = morvath::sys::disk::layout;

// Gives "\\.\PHYSICALDRIVE" followed by n; Manager::Partitioned relies on that 17-character
// prefix.
std::string DiskPath(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }
// A distinct fake volume path for each disk number.
std::string VolumeOf(int n) { return "\\\\?\\Volume{0000000" + std::to_string(n) + "-feed}\\"; }

// Windows' flags of a disk that neither runs nor boots the system.
types::MSFT_Disk DataDisk() {
  // Both flags are set to false, so SystemDiskReason proves such a disk is not the system's.
  // Leaving them unset would fail instead.
  types::MSFT_Disk d;
  d.IsBoot = false;
  d.IsSystem = false;
  return d;
}

// The partition of disk `n` lettered `letter`, as WMI associates them.
types::Win32_LogicalDiskToPartition Lettered(int n, const std::string& letter) {
  types::Win32_LogicalDiskToPartition a;
  // Partition 0 of disk n tied to the logical disk "letter:", so SystemDriveDisks can find the
  // disk behind that letter.
  a.Antecedent = Sprintf("\\\\H\\root\\cimv2:Win32_DiskPartition.DeviceID=\"Disk #%d, Partition #0\"", n);
  a.Dependent = "\\\\H\\root\\cimv2:Win32_LogicalDisk.DeviceID=\"" + letter + ":\"";
  return a;
}

// ---------------------------------------------------------------- inputs

TEST(InitializeVolumeTest, InputValidation) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"initialize: all\n", ""},
      {"initialize: devices\ndevices:\n  - device: xvdb\n    letter: D\n  - device: /dev/sdc\n  - device: /dev/nvme1n1\n"
       "    partition: gpt\n    letter: Z\n",
       ""},
      {"", "Expected valid field 'initialize' for initializeVolume task. Accepted values: \"all\", \"devices\" "},
      {"initialize: some\n", "'some' isn't a valid device. (line 1, column 13)"},
      {"initialize: all\ndevices:\n  - device: xvdb\n", "Devices must not be specified if initialize is set to [all]"},
      {"initialize: devices\n", "At least one device must be specified if initialize is set to [devices]"},
      {"initialize: devices\ndevices:\n  - name: data\n", "One or more volumes do not have device specified"},
      {"initialize: devices\ndevices:\n  - device: sdb\n",
       "Device must be one of the following: '/dev/nvme', '/dev/sd', or 'xvd'. Provided value isn't valid: sdb."},
      {"initialize: devices\ndevices:\n  - device: xvdb\n    letter: DE\n", "Drive letter DE isn't valid"},
      {"initialize: devices\ndevices:\n  - device: xvdb\n    letter: d\n", "Drive letter must be capitalized: d"},
      // Capitals outside A to Z name no drive.
      {"initialize: devices\ndevices:\n  - device: xvdb\n    letter: \xC3\x84\n", "Drive letter \xC3\x84 isn't valid"},
      {"initialize: devices\ndevices:\n  - device: xvdb\n    letter: \"1\"\n", "Drive letter 1 isn't valid"},
      {"initialize: devices\ndevices:\n  - device: xvdb\n    letter: D\n  - device: xvdc\n  - device: xvdd\n"
       "    letter: D\n",
       "Duplicate letter in volume: D"},
      {"initialize: devices\ndevices:\n  - device: xvdb\n    partition: fat\n", "'fat' isn't a valid partition. (line 4, column 16)"},
  };
  // Each case gets a fresh FakeUtil. An empty expected error means exactly one task must come
  // back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    FakeUtil f;
    auto tasks = InitializeVolume(c.yaml, f.util);
    if (c.error.empty()) {
      ASSERT_TRUE(tasks) << tasks.error().Message();
      ASSERT_EQ(tasks->size(), 1u);
    } else {
      ASSERT_FALSE(tasks);
      EXPECT_EQ(tasks.error().Message(), c.error);
    }
  }
  FakeUtil f;
}

// ---------------------------------------------------------------- a small machine

// Disks, their partitions and the volumes on them, as the disk manager and
// WMI show them; the manager's writes change the machine.
struct Machine {
  // A default Disk has a 4096-byte zero head, a RAW layout with no entries and no WMI partition,
  // so it counts as provably empty.
  struct Disk {
    types::Win32_DiskDrive drive;
    std::vector<uint8_t> head = std::vector<uint8_t>(4096, 0);
    morvath::sys::disk::PartitionInfo layout{morvath::sys::disk::kStyleRaw, 0, 0};
    bool wmiPartition = false;             // WMI reports a partition
    types::MSFT_Disk flags = DataDisk();   // Windows' boot and system flags
    std::vector<std::string> accessPaths;  // of its one partition, once there is one
    // Set only by a successful PartitionDrive call. From then on the WMI partition queries report
    // the disk's partition.
    bool partitioned = false;
  };
  // Keyed by disk number; WQL queries pick entries by that number.
  std::map<int, Disk> disks;
  std::map<std::string, std::string> letters;  // "E" -> volume path

  // The manager: writes go to the machine, every call is recorded.
  struct Manager : morvath::testing::FakeDiskManager {
    // Back pointer to the owning machine, set in Machine's constructor before any call.
    Machine* m = nullptr;
    Disk* Find(const std::string& path) {
      for (auto& [n, d] : m->disks)
        if (d.drive.DeviceId == path) return &d;
      return nullptr;
    }
    Result<std::vector<uint8_t>> ReadRawBytes(const std::string& p, std::size_t n) override {
      // The base call records the request and can inject a failure; only after it succeeds is the
      // machine's state served.
      if (auto st = FakeDiskManager::ReadRawBytes(p, n); !st) return st;
      return Find(p)->head;
    }
    Result<morvath::sys::disk::PartitionInfo> GetPartitionInfo(const std::string& p) override {
      if (auto st = FakeDiskManager::GetPartitionInfo(p); !st) return st;
      return Find(p)->layout;
    }
    // Only a successful partition call marks the disk and gives it exactly one access path, its
    // volume.
    Status Partitioned(const std::string& p, Status st) {
      if (!st) return st;
      Disk* d = Find(p);
      d->partitioned = true;
      // substr(17) drops the "\\.\PHYSICALDRIVE" prefix, leaving the disk number.
      d->accessPaths = {VolumeOf(std::stoi(p.substr(17)))};
      return st;
    }
    Status PartitionDriveGpt(const std::string& p) override { return Partitioned(p, FakeDiskManager::PartitionDriveGpt(p)); }
    Status PartitionDriveMbr(const std::string& p) override { return Partitioned(p, FakeDiskManager::PartitionDriveMbr(p)); }
    Status SetVolumeMountPoint(const std::string& mp, const std::string& volume) override {
      if (auto st = FakeDiskManager::SetVolumeMountPoint(mp, volume); !st) return st;
      // The mount point "E:\" is stored under "E". In the matching disk's paths it goes in front,
      // so the volume path stays last, which is where the back() match looks.
      m->letters[mp.substr(0, 1)] = volume;
      for (auto& [n, d] : m->disks)
        if (!d.accessPaths.empty() && d.accessPaths.back() == volume) d.accessPaths.insert(d.accessPaths.begin(), mp);
      return Ok();
    }
    Status DeleteVolumeMountPoint(const std::string& mp) override {
      if (auto st = FakeDiskManager::DeleteVolumeMountPoint(mp); !st) return st;
      m->letters.erase(mp.substr(0, 1));
      // Removes the letter and that mount point from every disk's access paths.
      for (auto& [n, d] : m->disks) std::erase(d.accessPaths, mp);
      return Ok();
    }
    Result<std::string> GetVolumeNameForVolumeMountPoint(const std::string& mp) override {
      // A base error with code 2 is tolerated so that the letter map decides. An unknown letter
      // then gets the same code-2 error, the way Windows reports it.
      if (auto st = FakeDiskManager::GetVolumeNameForVolumeMountPoint(mp); !st && !st.error().HasCode(2)) return st;
      auto it = m->letters.find(mp.substr(0, 1));
      if (it == m->letters.end()) return Fail(Error::WithCode("The system cannot find the file specified.", 2));
      return it->second;
    }
  };

  // %SystemDrive% is C:.
  morvath::common::config::ScopedPaths paths{morvath::testing::TestPaths()};
  // Declared after paths, so the test paths are in effect before FakeUtil is built.
  FakeUtil f;
  std::shared_ptr<Manager> manager = std::make_shared<Manager>();

  // Sets up disk 0 as the running system: MBR with one used entry, a non-zero head byte, a WMI
  // partition, C: mapped, and both boot and system flags set.
  Machine() {
    manager->m = this;
    f.util.Disk = manager;
    // The NVMe id tool must exist as a file for the mapping step; FailuresBeforeAnyDisk deletes it
    // to make that step fail.
    f.file->AddFile(morvath::common::config::Paths().NvmeIdToolPath, "MZ");
    f.svc->AddService("ShellHWDetection", svc::Running);
    f.imds->MetaData["/block-device-mapping"] = "root";
    f.imds->MetaData["/block-device-mapping/root"] = "/dev/sda1";
    // The root disk: C:, with data.
    Add(0, 0, "root", "/dev/sda1", 30ULL << 30);
    disks[0].head[510] = 0x55;
    disks[0].layout = {morvath::sys::disk::kStyleMbr, 4, 1};
    disks[0].wmiPartition = true;
    disks[0].partitioned = true;
    disks[0].accessPaths = {"C:\\", VolumeOf(0)};
    disks[0].flags.IsBoot = true;
    disks[0].flags.IsSystem = true;
    letters["C"] = VolumeOf(0);
    // Every WMI query is answered from this machine's current state.
    f.wmi->Backend().SetQueryHandler([this](const std::string& wql, const std::string&) { return Answer(wql); });
  }

  // A disk at SCSI target `target` named by the metadata key.
  void Add(int n, uint16_t target, const std::string& key, const std::string& name, uint64_t size = 8ULL << 30) {
    Disk d;
    d.drive.DeviceId = DiskPath(n);
    d.drive.Model = "Qarn Virtual Disk";
    d.drive.SCSITargetId = target;
    d.drive.Size = size;
    disks[n] = d;
    if (key == "root") return;
    // The metadata lists its keys one per line, so a new key is appended after a newline.
    f.imds->MetaData["/block-device-mapping"] += "\n" + key;
    f.imds->MetaData["/block-device-mapping/" + key] = name;
  }

  static int NumberAfter(const std::string& wql, const std::string& key) {
    // Parses the integer that follows the key, e.g. "DiskIndex=3" gives 3.
    return std::stoi(wql.substr(wql.find(key) + key.size()));
  }

  // Picks the answer by the class name in the WQL. Any other class gets no answer from this
  // handler.
  std::optional<Result<std::vector<Value>>> Answer(const std::string& wql) {
    using morvath::testing::WmiRow;
    std::vector<Value> rows;
    if (wql.find("FROM Win32_DiskDrive") != std::string::npos) {
      for (auto& [n, d] : disks) rows.push_back(WmiRow(d.drive));
    } else if (wql.find("FROM Win32_DiskPartition") != std::string::npos) {
      const Disk& d = disks[NumberAfter(wql, "DiskIndex=")];
      // A partition row exists when either WMI reports one or the manager has partitioned the
      // disk.
      if (d.wmiPartition || d.partitioned) rows.push_back(WmiRow(types::Win32_DiskPartition{}));
    } else if (wql.find("FROM MSFT_Partition") != std::string::npos) {
      const Disk& d = disks[NumberAfter(wql, "DiskNumber=")];
      if (d.partitioned) {
        types::MSFT_Partition p;
        p.AccessPaths = d.accessPaths;
        rows.push_back(WmiRow(p));
      }
    } else if (wql.find("FROM Win32_Volume") != std::string::npos) {
      for (const auto& [l, v] : letters) {
        types::Win32_Volume vol;
        vol.DriveLetter = l + ":";
        vol.DeviceId = v;
        rows.push_back(WmiRow(vol));
      }
    } else if (wql.find("FROM Win32_LogicalDiskToPartition") != std::string::npos) {
      // Only access paths three characters long, like "C:\", are drive letters; volume paths are
      // longer.
      for (const auto& [n, d] : disks)
        for (const auto& p : d.accessPaths)
          if (p.size() == 3) rows.push_back(WmiRow(Lettered(n, p.substr(0, 1))));
    } else if (wql.find("FROM MSFT_Disk") != std::string::npos) {
      // Disk flags for the disk number in the query, for SystemDiskReason.
      rows.push_back(WmiRow(disks[NumberAfter(wql, "Number=")].flags));
    } else {
      return std::nullopt;
    }
    return rows;
  }

  // Decodes and validates like the real task factory, then runs the first task.
  Result<TaskStatus> Run(const std::string& yaml) {
    auto tasks = InitializeVolume(yaml, f.util);
    if (!tasks) return Fail(tasks.error());
    return tasks->front()->Execute(f.util, TaskStatus::Pending, Stage::PostReady);
  }

  // The writes the manager saw on a disk (anything but the two reads).
  std::vector<std::string> WritesTo(int n) const {
    std::vector<std::string> out;
    // Matches disk n's path anywhere in a call and leaves out the two read calls that DiskIsEmpty
    // always makes.
    for (const auto& c : manager->Calls())
      if (c.find(DiskPath(n)) != std::string::npos && !c.starts_with("ReadRawBytes") &&
          !c.starts_with("GetPartitionInfo"))
        out.push_back(c);
    return out;
  }
  std::vector<std::vector<std::string>> FormatRuns() const {
    // The argument lists of the runner calls that ran format.com.
    std::vector<std::vector<std::string>> out;
    for (const auto& c : f.runner->CallsOf("Output"))
      if (c.Path == morvath::common::config::Paths().FormatCom) out.push_back(c.Args);
    return out;
  }
};

TEST(InitializeVolumeTest, AllInitialisesBlankDisksButNeverTheRoot) {
  // Disk 0 is also made to look blank, so only the system-disk checks can keep it untouched.
  Machine m;
  // The root disk blank as well: still never touched under "all".
  m.disks[0].head.assign(4096, 0);
  m.disks[0].layout = {morvath::sys::disk::kStyleRaw, 0, 0};
  m.disks[0].wmiPartition = false;
  m.Add(1, 1, "ephemeral0", "xvdb");
  m.Add(2, 2, "ephemeral1", "xvdc");
  m.Add(3, 5, "ebs1", "xvdf");

  auto st = m.Run("initialize: all\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, TaskStatus::Success);
  EXPECT_TRUE(m.WritesTo(0).empty());
  // Disk 1 gets the calls in the order InitializeEmptyDisk makes them; at 8 GiB and with no
  // configured style it gets mbr.
  EXPECT_THAT(m.WritesTo(1), ElementsAre("SetDiskAttributes(\\\\.\\PHYSICALDRIVE1, 1, false, true)",
                                         "SetDiskAttributes(\\\\.\\PHYSICALDRIVE1, 2, false, true)",
                                         "InitializeDisk(\\\\.\\PHYSICALDRIVE1, mbr)",
                                         "PartitionDriveMbr(\\\\.\\PHYSICALDRIVE1)"));
  // Each new volume gets the first free letter, D; the instance-store ones
  // then move to Z and Y and free it again.
  const std::string format = morvath::common::config::Paths().FormatCom;
  // All three formats run on D:, because each volume leaves D before the next disk is set up.
  EXPECT_EQ(m.FormatRuns(), (std::vector<std::vector<std::string>>(3, {format, "D:", "/fs:NTFS", "/q", "/y"})));
  for (const auto& c : m.f.runner->CallsOf("Output")) {
    if (c.Path == format) {
      EXPECT_FALSE(c.Stdin) << "format.com reads the null device";
    }
  }
  EXPECT_EQ(m.letters["Z"], VolumeOf(1));
  EXPECT_EQ(m.letters["Y"], VolumeOf(2));
  EXPECT_EQ(m.letters["D"], VolumeOf(3));
  const auto calls = m.manager->Calls();
  const auto label0 = std::find(calls.begin(), calls.end(), "SetVolumeLabel(D:\\, Temporary Storage 0)");
  const auto label1 = std::find(calls.begin(), calls.end(), "SetVolumeLabel(D:\\, Temporary Storage 1)");
  // The default labels follow device order: ephemeral0 gets 0 and ephemeral1 gets 1.
  EXPECT_TRUE(label0 != calls.end() && label1 != calls.end() && label0 < label1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("SetVolumeLabel"); }), 2)
      << "the block-store disk gets no label";
  EXPECT_THAT(*m.f.file->Contents("D:\\Important.txt"), HasSubstr("DATA ON THIS DRIVE WILL BE LOST"));
  // Running before the task, so the service must be running again afterwards.
  EXPECT_EQ(m.f.svc->StateOf("ShellHWDetection"), svc::Running);
  EXPECT_THAT(m.f.logger->Messages(types::LogKind::kInfo),
              ::testing::Contains("Successfully initialized device xvdb with drive letter D:"));
}

// The disk's layout decides, read with the real disk manager over recorded
// device calls: only a table without a used entry and a zero head is empty,
// and no write request reaches any other disk.
TEST(InitializeVolumeTest, OnlyAProvablyEmptyDiskIsWritten) {
  // Builds the drive-layout buffer that the layout request returns, with a header and `used` used
  // entries.
  const auto mbrLayout = [](int used) {
    std::vector<uint8_t> b(layout::kDriveLayoutSize, 0);
    layout::Header h;
    h.PartitionStyle = layout::kStyleMbr;
    h.PartitionCount = 4;
    h.MbrSignature = 0x1234;
    layout::WriteHeader(std::span<uint8_t, layout::kDriveLayoutSize>(b.data(), b.size()), h);
    for (int i = 0; i < used; ++i) {
      layout::Entry e;
      e.PartitionStyle = layout::kStyleMbr;
      e.MbrPartitionType = 7;
      e.PartitionNumber = static_cast<uint32_t>(i + 1);
      layout::WriteEntry(std::span<uint8_t, layout::kDriveLayoutSize>(b.data(), b.size()), static_cast<std::size_t>(i), e);
    }
    return b;
  };
  // Builds a GPT layout directly in bytes; with more than four entries the buffer grows,
  // exercising the larger size.
  const auto gptLayout = [](int used) {
    std::vector<uint8_t> b(layout::LayoutSizeFor(std::max(4, used)), 0);
    b[0] = layout::kStyleGpt;
    b[4] = static_cast<uint8_t>(used);
    for (int i = 0; i < used; ++i) {
      const std::size_t e = layout::kHeaderSize + layout::kEntrySize * static_cast<std::size_t>(i);
      b[e] = layout::kStyleGpt;
      b[e + 32] = 0xA2;  // a type GUID
    }
    return b;
  };
  const auto rawLayout = [] {
    std::vector<uint8_t> b(layout::kDriveLayoutSize, 0);
    b[0] = layout::kStyleRaw;
    return b;
  };
  std::vector<uint8_t> zero(4096, 0), data(4096, 0);
  data[0] = 0xEB;  // a boot sector, or any data
  // The header claims more entries than the buffer holds, so reading the layout must fail.
  std::vector<uint8_t> overcounted = mbrLayout(0);
  overcounted[4] = 5;  // entries the buffer does not hold
  struct Case {
    std::string name;
    std::vector<uint8_t> layout, head;
    std::optional<bool> empty;  // none: the check fails
  };
  const std::vector<Case> cases = {
      {"RAW, zero head", rawLayout(), zero, true},
      {"empty MBR, zero head", mbrLayout(0), zero, true},
      {"empty GPT, zero head", gptLayout(0), zero, true},
      {"MBR with a partition", mbrLayout(1), data, false},
      {"GPT with five partitions (grown buffer)", gptLayout(5), data, false},
      {"zero head with a partition", mbrLayout(1), zero, false},
      {"GPT with five partitions, zero head", gptLayout(5), zero, false},
      {"non-zero head with no partition (RAW)", rawLayout(), data, false},
      {"non-zero head with no partition (MBR)", mbrLayout(0), data, false},
      {"short read of zeros (RAW)", rawLayout(), std::vector<uint8_t>(512, 0), false},
      {"short read of zeros (empty GPT)", gptLayout(0), std::vector<uint8_t>(4095, 0), false},
      {"layout counting more entries than it holds", overcounted, zero, std::nullopt},
  };
  morvath::common::config::ScopedPaths paths(morvath::testing::TestPaths());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUtil f;
    auto io = std::make_shared<morvath::testing::FakeDeviceIo>();
    // The layout request returns the case's buffer and raw reads return its head bytes.
    io->SetOutputNeedingRoom(morvath::sys::disk::kIoctlDiskGetDriveLayoutEx, c.layout);
    io->SetDiskBytes(c.head);
    f.util.Disk = std::make_shared<morvath::sys::disk::Management>(io);
    // The check itself first, then the whole task on the same device.
    auto empty = DiskIsEmpty(f.util, DiskPath(1));
    if (c.empty) {
      ASSERT_TRUE(empty) << empty.error().Message();
      EXPECT_EQ(*empty, *c.empty);
    } else {
      ASSERT_FALSE(empty) << "a layout that cannot be read whole passed the check";
    }

    // The whole task on that disk, configured as ephemeral.
    f.svc->AddService("ShellHWDetection", svc::Stopped);
    f.file->AddFile(morvath::common::config::Paths().NvmeIdToolPath, "MZ");
    f.imds->MetaData["/block-device-mapping"] = "ephemeral0";
    f.imds->MetaData["/block-device-mapping/ephemeral0"] = "xvdb";
    types::Win32_DiskDrive drive;
    drive.DeviceId = DiskPath(1);
    drive.SCSITargetId = 1;
    drive.Size = 8ULL << 30;
    f.wmi->Backend().SetRecords(std::vector<types::Win32_DiskDrive>{drive});
    // C: lives on disk 0 and disk 1 carries data-disk flags, so the system checks clear disk 1.
    f.wmi->Backend().SetRecords(std::vector<types::Win32_LogicalDiskToPartition>{Lettered(0, "C")});
    f.wmi->Backend().SetRecords(std::vector<types::MSFT_Disk>{DataDisk()}, "ROOT/Microsoft/Windows/Storage");
    auto tasks = InitializeVolume("initialize: all\n", f.util);
    ASSERT_TRUE(tasks);
    auto st = tasks->front()->Execute(f.util, TaskStatus::Pending, Stage::PostReady);  // an empty disk fails later: no WMI partitions here
    std::vector<uint32_t> writes;
    // Every control code other than the layout read counts as a write.
    for (const auto& call : io->Controls())
      if (call.code != morvath::sys::disk::kIoctlDiskGetDriveLayoutEx) writes.push_back(call.code);
    // An unset expectation means the layout could not be read whole, so the task must fail without
    // writing.
    if (!c.empty) {
      EXPECT_FALSE(st);
      EXPECT_TRUE(writes.empty()) << "a write reached a disk whose layout was not read whole";
      EXPECT_THAT(f.logger->Messages(types::LogKind::kError),
                  ElementsAre("Encountered error while checking whether disk is empty: Error getting drive layout: the "
                              "drive layout counts 5 partition entries but holds 4"));
    } else if (*c.empty) {
      // A provably empty disk must at least get its partition table created.
      EXPECT_THAT(writes, ::testing::Contains(morvath::sys::disk::kIoctlDiskCreateDisk));
    } else {
      EXPECT_TRUE(writes.empty()) << "a write reached a disk that is not empty";
      EXPECT_TRUE(io->VolumeCalls().empty());
      EXPECT_THAT(f.logger->Messages(types::LogKind::kWarn),
                  ElementsAre("Device is not empty, skipping initialization: xvdb"));
    }
  }
}

// The disk of the running system keeps its volumes and its letter C:,
// whichever entry of the mapping names it and however it was selected, and
// is passed over with a warning. A disk that cannot be proven to be another
// is kept untouched too, but the task fails with the reason: a blank disk the
// configuration asked for must not stay blank unnoticed.
TEST(InitializeVolumeTest, TheSystemDiskIsNeverTouched) {
  struct Case {
    std::string name;
    std::function<void(Machine&)> arrange;
    std::string yaml;
    int disk;             // the disk that must stay untouched
    std::string warn;     // the disk is the system's: passed over, the task succeeds
    std::string failure;  // it cannot be told apart: the task fails with this
  };
  // Adds a blank 8 GiB disk 1 under an EBS key.
  const auto blankDisk1 = [](Machine& m) { m.Add(1, 1, "ebs1", "xvdb"); };
  // The metadata lists an attached volume first whose disk Windows does not
  // show yet: the root disk, at SCSI target id 0, takes its entry.
  const auto rootUnderEbs1 = [](Machine& m) {
    // ebs1 is listed before root; per the comment above, the root disk then takes ebs1's entry in
    // the joined mapping.
    m.f.imds->MetaData["/block-device-mapping"] = "ebs1\nroot";
    m.f.imds->MetaData["/block-device-mapping/ebs1"] = "xvdf";
  };
  // Makes every query for one class fail and leaves all others to the machine. It captures the
  // machine by reference, which lives through the run.
  const auto failingQuery = [](Machine& m, std::string className) {
    m.f.wmi->Backend().SetQueryHandler([&m, className](const std::string& wql, const std::string&) {
      if (wql.find("FROM " + className) != std::string::npos)
        return std::optional<Result<std::vector<Value>>>(Fail(Error("RPC unavailable")));
      return m.Answer(wql);
    });
  };
  const std::vector<Case> cases = {
      {"devices naming the root's device with a letter", [](Machine&) {},
       "initialize: devices\ndevices:\n  - device: /dev/sda1\n    letter: E\n", 0,
       "Not touching device /dev/sda1: 'Disk #0' holds the system drive C:", ""},
      {"devices naming a volume whose entry the root disk took", rootUnderEbs1,
       "initialize: devices\ndevices:\n  - device: xvdf\n    letter: E\n", 0,
       "Not touching device xvdf: 'Disk #0' holds the system drive C:", ""},
      {"all, with the root disk under another key and looking blank",
       [&](Machine& m) {
         rootUnderEbs1(m);
         m.disks[0].head.assign(4096, 0);
         m.disks[0].layout = {morvath::sys::disk::kStyleRaw, 0, 0};
         m.disks[0].wmiPartition = false;
         m.disks[0].partitioned = false;
       },
       "initialize: all\n", 0, "Not touching device xvdf: 'Disk #0' holds the system drive C:", ""},
      {"a disk Windows boots through",
       [&](Machine& m) {
         blankDisk1(m);
         m.disks[1].flags.IsSystem = true;
       },
       "initialize: all\n", 1, "Not touching device xvdb: 'Disk #1' holds the system partition", ""},
      {"a disk Windows flags as the boot disk",
       [&](Machine& m) {
         blankDisk1(m);
         m.disks[1].flags.IsBoot = true;
       },
       "initialize: devices\ndevices:\n  - device: xvdb\n    letter: E\n", 1,
       "Not touching device xvdb: 'Disk #1' is the boot disk", ""},
      {"no flags for the disk",
       [&](Machine& m) {
         blankDisk1(m);
         m.disks[1].flags = {};
       },
       "initialize: all\n", 1, "", "cannot tell whether 'Disk #1' is the boot disk: Windows does not say"},
      {"the flags unreadable",
       [&](Machine& m) {
         blankDisk1(m);
         failingQuery(m, "MSFT_Disk");
       },
       "initialize: devices\ndevices:\n  - device: xvdb\n    letter: E\n", 1, "",
       "cannot tell whether 'Disk #1' is the boot disk: Failed to fetch the disk information: RPC unavailable"},
      {"the system drive on no disk WMI associates",
       [&](Machine& m) {
         blankDisk1(m);
         m.disks[0].accessPaths = {VolumeOf(0)};
       },
       "initialize: all\n", 1, "",
       "cannot tell whether 'Disk #1' holds the running system: no disk holds the system drive C:"},
      {"the associations unreadable",
       [&](Machine& m) {
         blankDisk1(m);
         failingQuery(m, "Win32_LogicalDiskToPartition");
       },
       "initialize: all\n", 1, "",
       "cannot tell whether 'Disk #1' holds the running system: Error getting disk partition association: RPC "
       "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.arrange(m);
    // Snapshot used to show that no letter moved, whatever the outcome.
    const auto lettersBefore = m.letters;
    auto st = m.Run(c.yaml);
    if (c.failure.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(*st, TaskStatus::Success);
      EXPECT_THAT(m.f.logger->Messages(types::LogKind::kWarn), ElementsAre(c.warn));
    } else {
      ASSERT_FALSE(st) << "the task ended " << *st;
      EXPECT_EQ(st.error().Message(), c.failure);
      EXPECT_THAT(m.f.logger->Messages(types::LogKind::kError), ElementsAre("Not touching device xvdb: " + c.failure));
      EXPECT_TRUE(m.f.logger->Messages(types::LogKind::kWarn).empty());
    }
    // In every case, no write, no mount-point change and no format may happen.
    EXPECT_TRUE(m.WritesTo(c.disk).empty());
    for (const auto& call : m.manager->Calls())
      EXPECT_FALSE(call.starts_with("SetVolumeMountPoint") || call.starts_with("DeleteVolumeMountPoint")) << call;
    EXPECT_EQ(m.letters, lettersBefore);
    EXPECT_TRUE(m.FormatRuns().empty());
  }
}

TEST(InitializeVolumeTest, AnEphemeralDiskWithDataThatWmiDoesNotSeeIsLeftAlone) {
  Machine m;
  m.Add(1, 1, "ephemeral0", "xvdb");
  // One non-zero byte in the head, with a RAW layout and no WMI partition, is enough to skip the
  // disk.
  m.disks[1].head[100] = 1;  // data, no partition table, nothing in WMI
  auto st = m.Run("initialize: all\n");
  ASSERT_TRUE(st);
  EXPECT_TRUE(m.WritesTo(1).empty());
  // And a blank disk that WMI still reports a partition on is left alone too.
  Machine w;
  // A blank disk that WMI reports a partition on is skipped as well; the task still succeeds.
  w.Add(1, 1, "ebs1", "xvdb");
  w.disks[1].wmiPartition = true;
  ASSERT_TRUE(w.Run("initialize: all\n"));
  EXPECT_TRUE(w.WritesTo(1).empty());
}

TEST(InitializeVolumeTest, StyleBySizeAndByConfiguration) {
  struct Case {
    uint64_t size;
    std::string partition;
    std::string want;
  };
  // The threshold edges: exactly kGptThreshold gives gpt and one byte less gives mbr. A configured
  // style overrides the size either way.
  for (const auto& c : std::vector<Case>{{kGptThreshold, "", "gpt"},
                                         {kGptThreshold - 1, "", "mbr"},
                                         {kGptThreshold * 2, "mbr", "mbr"},
                                         {1ULL << 30, "gpt", "gpt"}}) {
    Machine m;
    m.Add(1, 1, "ebs1", "xvdb", c.size);
    std::string yaml = "initialize: devices\ndevices:\n  - device: xvdb\n";
    if (!c.partition.empty()) yaml += "    partition: " + c.partition + "\n";
    ASSERT_TRUE(m.Run(yaml));
    EXPECT_THAT(m.WritesTo(1), ::testing::Contains("InitializeDisk(\\\\.\\PHYSICALDRIVE1, " + c.want + ")")) << c.size;
  }
}

TEST(InitializeVolumeTest, ConfiguredDevicesNamesAndLetters) {
  Machine m;
  m.Add(1, 1, "ephemeral0", "xvdb");
  m.Add(2, 2, "ephemeral1", "xvdc");
  m.Add(3, 5, "ebs1", "xvdf");
  // Metadata order: ephemeral0 (xvdb, named), ephemeral1 (xvdc, default
  // label), ebs1 (xvdf, asks for D).
  auto st = m.Run(
      "initialize: devices\ndevices:\n  - device: xvdb\n    name: scratch\n  - device: xvdc\n  - device: xvdf\n"
      "    letter: D\n  - device: xvdq\n");
  ASSERT_TRUE(st) << st.error().Message();
  const auto calls = m.manager->Calls();
  // xvdb is formatted at D: and gets its configured name there before moving on.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetVolumeLabel(D:\\, scratch)"), 1);
  // The named disk did not advance the counter.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetVolumeLabel(D:\\, Temporary Storage 0)"), 1);
  EXPECT_EQ(m.letters["D"], VolumeOf(3)) << "the configured letter";
  EXPECT_EQ(m.letters["Z"], VolumeOf(1));
  EXPECT_EQ(m.letters["Y"], VolumeOf(2));
  EXPECT_THAT(m.f.logger->Messages(types::LogKind::kError),
              ElementsAre("Device isn't found in device mapping, skipping initialization: xvdq"));
}

TEST(InitializeVolumeTest, OnlyMissingDevicesTouchNothing) {
  Machine m;
  m.Add(1, 1, "ebs1", "xvdb");
  // Neither device is in the mapping: each is logged as an error, and the service is still stopped
  // and restored once.
  auto st = m.Run("initialize: devices\ndevices:\n  - device: xvdx\n  - device: /dev/sdq\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, TaskStatus::Success);
  EXPECT_EQ(m.f.logger->Messages(types::LogKind::kError).size(), 2u);
  EXPECT_TRUE(m.WritesTo(1).empty());
  EXPECT_EQ(m.f.svc->Calls("ControlService").size(), 1u);
  EXPECT_EQ(m.f.svc->Calls("StartService").size(), 1u);
}

TEST(InitializeVolumeTest, TheServiceComesBackOnEveryWayOut) {
  struct Case {
    svc::State before;
    std::string failOn;  // a disk-manager operation that fails
    bool stopped, started;
  };
  // Running, StopPending and StartPending get a stop, while only Running and StartPending get a
  // restart. A failing disk operation fails the task but never skips the restore.
  const std::vector<Case> cases = {
      {svc::Running, "", true, true},          {svc::Running, "InitializeDisk", true, true},
      {svc::Running, "SetDiskAttributes", true, true}, {svc::Stopped, "InitializeDisk", false, false},
      {svc::Paused, "", false, false},         {svc::StopPending, "", true, false},
      {svc::StartPending, "PartitionDriveMbr", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(svc::ToString(c.before) + " " + c.failOn);
    Machine m;
    m.f.svc->AddService("ShellHWDetection", c.before);
    m.Add(1, 1, "ebs1", "xvdb");
    if (!c.failOn.empty()) m.manager->FailOperation(c.failOn, Error("The device is not ready."));
    auto st = m.Run("initialize: all\n");
    EXPECT_EQ(static_cast<bool>(st), c.failOn.empty());
    EXPECT_EQ(m.f.svc->Calls("ControlService").size(), c.stopped ? 1u : 0u);
    EXPECT_EQ(m.f.svc->Calls("StartService").size(), c.started ? 1u : 0u);
  }
  // A restart that fails is only logged; the task still succeeds.
  Machine m;
  m.f.svc->FailOperation("StartService", Error("cannot start service: denied"));
  m.Add(1, 1, "ebs1", "xvdb");
  ASSERT_TRUE(m.Run("initialize: all\n")) << "a failed restore does not change the result";
  EXPECT_THAT(m.f.logger->Messages(types::LogKind::kError),
              ElementsAre("Error restoring ShellHWDetection to Running: cannot start service: denied"));
}

TEST(InitializeVolumeTest, NoFormatWhenTheLetterNamesAnotherVolume) {
  Machine m;
  m.Add(1, 1, "ebs1", "xvdb");
  // Something else is mounted at D: by the time the format would run.
  struct Liar : Machine::Manager {
    // Always names another volume, so CheckLetterNamesDisk rejects D: before any format runs.
    Result<std::string> GetVolumeNameForVolumeMountPoint(const std::string&) override {
      return std::string("\\\\?\\Volume{other}\\");
    }
  };
  auto liar = std::make_shared<Liar>();
  // Both the machine's manager and util.Disk are replaced, so calls go to the liar and WritesTo
  // still sees them.
  liar->m = &m;
  m.manager = liar;
  m.f.util.Disk = liar;
  auto st = m.Run("initialize: all\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("not formatting"));
  EXPECT_TRUE(m.FormatRuns().empty());
}

TEST(InitializeVolumeTest, FailuresBeforeAnyDisk) {
  struct Case {
    std::function<void(Machine&)> arrange;
    std::string log;
  };
  // One failing metadata read and one missing NVMe tool; both happen before the service or any
  // disk is touched.
  const std::vector<Case> cases = {
      {[](Machine& m) { m.f.imds->MetaDataErrors["/block-device-mapping"] = Error("No data received."); },
       "Failed to retrieve block device mapping from IMDS: No data received."},
      {[](Machine& m) { m.f.file->ClearFailures(); (void)m.f.file->Delete(morvath::common::config::Paths().NvmeIdToolPath); },
       "Failed calling kelbnvme-id.exe: Failed to use the kelbnvme-id.exe program bundled with the launch agent: "},
  };
  for (const auto& c : cases) {
    Machine m;
    m.Add(1, 1, "ebs1", "xvdb");
    c.arrange(m);
    auto st = m.Run("initialize: all\n");
    ASSERT_FALSE(st);
    ASSERT_FALSE(m.f.logger->Messages(types::LogKind::kError).empty());
    EXPECT_THAT(m.f.logger->Messages(types::LogKind::kError).front(), ::testing::StartsWith(c.log));
    EXPECT_TRUE(m.f.svc->Calls("ControlService").empty()) << "no service touched";
    EXPECT_TRUE(m.WritesTo(1).empty());
  }
}

TEST(InitializeVolumeTest, ImportantFile) {
  FakeUtil f;
  // The drive is given with its colon; the file lands in its root.
  ASSERT_TRUE(CreateImportantFile(f.util, "Z:"));
  const auto text = *f.file->Contents("Z:\\Important.txt");
  EXPECT_EQ(text, kImportantText);
  EXPECT_TRUE(text.starts_with("This is an 'Instance Store' disk and is provided at no additional charge.\n\n*"));
  EXPECT_FALSE(text.ends_with("\n"));
  // A failed open is reported with the path in front of the underlying error.
  f.file->FailNext("OpenFile", Error::WithCode("Access is denied.", 5));
  auto st = CreateImportantFile(f.util, "Y:");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("Failed to create 'Y:\\Important.txt': "));
}

}  // namespace
}  // namespace morvath::agent::task::initializevolume
