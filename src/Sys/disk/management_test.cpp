/*
 * Tests the disk manager against FakeDeviceIo: it builds drive-layout, geometry and request
 * buffers byte by byte, lets the fake return them for each control code, and then checks the
 * results the manager gives, the control codes it sends, the bytes it writes and the handles it
 * opens. Each test gets a fresh fake and a Management built on it, and TearDown requires every
 * opened disk handle to be closed again. The layout fixtures share one 624-byte shape: a 48-byte
 * header followed by four 144-byte entries. The tests also cover malformed headers, lengths that
 * would overflow, failed system calls and paths containing a NUL character.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "Common/binary/guid.h"
#include "Common/process/stop.h"
#include "Sys/disk/layout.h"
#include "Sys/disk/manager.h"
#include "TestSupport/fake_disk.h"

namespace morvath::sys::disk {
namespace {

using testing::FakeDeviceIo;

// These six values equal the header's kIoctlDisk* constants; the tests use them to key fake
// outputs and to check the order of calls.
constexpr uint32_t kGetLayout = 0x70050;
constexpr uint32_t kSetLayout = 0x7C054;
constexpr uint32_t kGeometry = 0x700A0;
constexpr uint32_t kUpdate = 0x70140;
constexpr uint32_t kCreate = 0x7C058;
constexpr uint32_t kAttributes = 0x7C0F4;
// 2^30. Sizes below mix kGiB with 1048576 (1 MiB) to state offsets exactly.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
const std::string kDisk = R"(\\.\PHYSICALDRIVE1)";
const std::string kBasicData = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
const std::string kReserved = "e3c9e316-0b5c-4db8-817d-f92df00215ae";
const std::string kRecovery = "de94bba4-06d1-4d40-a16a-bfd50179d6ac";

// Fixture buffers are laid out byte by byte at the documented offsets, apart
// from the code under test, so a wrong offset there shows here.
struct Bytes {
  // Bytes start zeroed, so any field a fixture does not set reads as zero.
  std::vector<uint8_t> b;
  explicit Bytes(std::size_t n) : b(n, 0) {}
  // Every setter uses at(), so an offset outside the buffer throws instead of writing past it. The
  // setters return *this so they can be chained.
  Bytes& U8(std::size_t off, uint8_t v) {
    b.at(off) = v;
    return *this;
  }
  Bytes& U32(std::size_t off, uint32_t v) {
    // Little-endian, lowest byte first: U32(0, 0x0A0B0C0D) stores 0D 0C 0B 0A.
    for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Bytes& U64(std::size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Bytes& Guid(std::size_t off, const std::string& text) {
    // GUIDFromString is dereferenced unchecked, so only well-formed GUID text may be passed.
    const auto bytes = morvath::common::binary::GuidBytes(*morvath::common::binary::GUIDFromString(text));
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    return *this;
  }
};

uint64_t ReadU64(const std::vector<uint8_t>& b, std::size_t off) {
  uint64_t v = 0;
  // Reads eight bytes little-endian, so at least eight bytes must exist from off.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b.at(off + i)) << (8 * i);
  return v;
}
// Reads eight bytes and keeps the low four, so it also needs eight bytes from off.
uint32_t ReadU32(const std::vector<uint8_t>& b, std::size_t off) { return static_cast<uint32_t>(ReadU64(b, off)); }
std::string GuidAt(const std::vector<uint8_t>& b, std::size_t off) {
  return morvath::common::binary::GUIDToString(morvath::common::binary::GuidFromBytes(b.data() + off));
}

// Offset of layout entry i: Entry(0) is 48 and Entry(3) is 480. The last entry ends at 480 + 144 =
// 624, the size of every layout fixture.
std::size_t Entry(std::size_t i) { return 48 + 144 * i; }

// Takes the buffer by value and returns the changed copy, so nested calls stack entries onto one
// fixture. An MBR entry has style 0, start at +8, length at +16, number at +24, type byte at +32,
// and the byte at +34 set to 1.
Bytes MbrEntry(Bytes f, std::size_t i, uint64_t start, uint64_t length, uint32_t number, uint8_t type) {
  const std::size_t e = Entry(i);
  return f.U32(e, 0).U64(e + 8, start).U64(e + 16, length).U32(e + 24, number).U8(e + 32, type).U8(e + 34, 1);
}
// A GPT entry has style 1, the same offsets for start, length and number, the type GUID at +32 and
// a fixed id GUID at +48.
Bytes GptEntry(Bytes f, std::size_t i, uint64_t start, uint64_t length, uint32_t number, const std::string& type) {
  const std::size_t e = Entry(i);
  return f.U32(e, 1).U64(e + 8, start).U64(e + 16, length).U32(e + 24, number).Guid(e + 32, type)
      .Guid(e + 48, "0b1e4f3a-7d2c-4e55-9a61-3c2f1d0e9b87");
}

// Style 0, entry count 4 and a disk signature at offset 8. All four entries are zero.
Bytes MbrEmpty() { return Bytes(624).U32(0, 0).U32(4, 4).U32(8, 0xA1B2C3D4); }
// One type-7 partition from 1 MiB to the end of a 10 GiB disk.
Bytes MbrOne() { return MbrEntry(MbrEmpty(), 0, 1048576, 10 * kGiB - 1048576, 1, 7); }
Bytes MbrMany() {
  // Three partitions of 100 MiB, 1 GiB and 2 GiB, each starting where the one before ends; the
  // last has type 0x27.
  return MbrEntry(MbrEntry(MbrEntry(MbrEmpty(), 0, 1048576, 100 * 1048576, 1, 7), 1, 101 * 1048576, kGiB, 2, 7), 2,
                  101 * 1048576 + kGiB, 2 * kGiB, 3, 0x27);
}
// Usable length of a 10 GiB GPT disk: 10737418240 - 17408 - 16896 = 10737383936. The 17408 (34
// sectors of 512) matches the usable start written at offset 24.
constexpr uint64_t kUsable = 10 * kGiB - 34 * 512 - 33 * 512;
Bytes GptEmpty() {
  // Style 1 and no entries. Bytes 8 to 48 hold the disk GUID, the usable start, the usable length
  // and 128; the GPT test expects this span to be copied unchanged.
  return Bytes(624).U32(0, 1).U32(4, 0).Guid(8, "6a1f2e3d-4c5b-4a69-8877-665544332211").U64(24, 17408)
      .U64(32, kUsable).U32(40, 128);
}
Bytes GptOne() { return GptEntry(GptEmpty().U32(4, 1), 0, 1048576, 5 * kGiB, 1, kBasicData); }
Bytes GptMany() {
  // Reserved from 17408 with length 16759808, ending exactly at 16777216 (16 MiB). Then basic data
  // for 5 GiB, then 500 MiB of recovery, numbered 1 to 3.
  return GptEntry(GptEntry(GptEntry(GptEmpty().U32(4, 3), 0, 17408, 16759808, 1, kReserved), 1, 16777216, 5 * kGiB,
                           2, kBasicData),
                  2, 16777216 + 5 * kGiB, 500 * 1048576, 3, kRecovery);
}
// 40-byte geometry reply: sector size at offset 20 and disk size in bytes at offset 24. The values
// at 0 and 8 are fixed filler.
Bytes Geometry(uint64_t size, uint32_t sector) { return Bytes(40).U64(0, 1305).U32(8, 12).U32(20, sector).U64(24, size); }

class ManagementTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDeviceIo> io = std::make_shared<FakeDeviceIo>();
  Management mgr{io};

  // Every public call must close the disk handle it opens, on success and on failure alike.
  void TearDown() override { EXPECT_EQ(io->OpenHandles(), 0) << "a disk handle was left open"; }

  // Control codes in the order the manager sent them, across all calls of the test so far.
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> codes;
    for (const auto& c : io->Controls()) codes.push_back(c.code);
    return codes;
  }
};

TEST_F(ManagementTest, PartitionInfoOfRecordedLayouts) {
  struct Case {
    const char* name;
    Bytes layout;
    PartitionInfo want;
    // An empty error means the layout must be read successfully. Otherwise the call must fail with
    // exactly this message.
    std::string error;  // empty: read
  };
  // Used counts entries that carry a type. The MBR cases always report Count 4 because MBR layouts
  // hold four entries, while Used varies from 0 to 3.
  const Case cases[] = {
      {"mbr empty", MbrEmpty(), {0, 4, 0}, ""},
      {"mbr one", MbrOne(), {0, 4, 1}, ""},
      {"mbr many", MbrMany(), {0, 4, 3}, ""},
      {"gpt empty", GptEmpty(), {1, 0, 0}, ""},
      {"gpt one", GptOne(), {1, 1, 1}, ""},
      {"gpt many", GptMany(), {1, 3, 3}, ""},
      {"raw", Bytes(624).U32(0, 2), {2, 0, 0}, ""},
      // A style of its own: every counted entry may hold a partition.
      {"unknown style", Bytes(624).U32(0, 7).U32(4, 2), {7, 2, 2}, ""},
      // A header counting entries the buffer does not hold: never "no partition".
      {"mbr counting five", MbrOne().U32(4, 5), {},
       "Error getting drive layout: the drive layout counts 5 partition entries but holds 4"},
      {"gpt counting 2^32-1", GptEmpty().U32(4, 0xFFFFFFFF), {},
       "Error getting drive layout: the drive layout counts 4294967295 partition entries but holds 4"},
  };
  // All cases reuse one fixture; SetOutput replaces the layout returned for kGetLayout before each
  // call.
  for (const auto& c : cases) {
    io->SetOutput(kGetLayout, c.layout.b);
    auto info = mgr.GetPartitionInfo(kDisk);
    if (!c.error.empty()) {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
    EXPECT_EQ(info->Style, c.want.Style) << c.name;
    EXPECT_EQ(info->Count, c.want.Count) << c.name;
    EXPECT_EQ(info->Used, c.want.Used) << c.name;
  }
  // The layout read opens the disk with kGenericReadWrite access and kShareAll sharing.
  const auto open = io->Opens().back();
  EXPECT_EQ(open.path, kDisk);
  EXPECT_EQ(open.access, 0xC0000000u);
  EXPECT_EQ(open.share, 7u);
}

TEST_F(ManagementTest, GptPartitionTypeOfEachEntry) {
  io->SetOutput(kGetLayout, GptMany().b);
  EXPECT_EQ(mgr.GetGptPartitionType(kDisk, 1).value_or("?"), kReserved);
  EXPECT_EQ(mgr.GetGptPartitionType(kDisk, 2).value_or("?"), kBasicData);
  EXPECT_EQ(mgr.GetGptPartitionType(kDisk, 3).value_or("?"), kRecovery);
  // GptMany counts three entries, so entry 4 is read from the zeroed fourth slot and gives the
  // all-zero GUID rather than an error.
  EXPECT_EQ(mgr.GetGptPartitionType(kDisk, 4).value_or("?"), "00000000-0000-0000-0000-000000000000");
  // Entry numbers 0 and 5 fall outside 1 to 4. They must fail before any open, so the number of
  // opens must not change.
  const auto opens = io->Opens().size();
  EXPECT_FALSE(mgr.GetGptPartitionType(kDisk, 0));
  EXPECT_FALSE(mgr.GetGptPartitionType(kDisk, 5));
  EXPECT_EQ(io->Opens().size(), opens) << "an entry number outside the buffer must not reach the disk";
}

TEST_F(ManagementTest, FreeSpaceSubtractsPartitionsAndTheFirstOffset) {
  io->SetOutput(kGeometry, Geometry(20 * kGiB, 512).b);
  io->SetOutput(kGetLayout, MbrMany().b);
  auto free = mgr.GetDiskFreeSpace(kDisk);
  ASSERT_TRUE(free) << free.error().Message();
  // Free space is 20 GiB minus the 3326083072 bytes of partitions and the 1 MiB first offset:
  // 21474836480 - 3326083072 - 1048576 = 18147704832.
  EXPECT_EQ(*free, 20 * kGiB - (100 * 1048576 + kGiB + 2 * kGiB) - 1048576);
  // Free space opens the disk with zero access and full sharing, then reads the geometry before
  // the layout.
  EXPECT_EQ(io->Opens().back().access, 0u);
  EXPECT_EQ(io->Opens().back().share, 7u);
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kGeometry, kGetLayout}));

  // A layout claiming more than the disk holds gives no free space, not a
  // wrapped number: lengths beyond the disk, and lengths or an offset whose
  // sum passes 2^64.
  struct Case {
    // Each case must succeed with 0. value_or(1) makes an error fail the check as well.
    const char* name;
    uint64_t disk;
    Bytes layout;
  };
  const Case cases[] = {
      {"lengths beyond the disk", kGiB, MbrMany()},
      {"two lengths of 2^63", 20 * kGiB,
       MbrEntry(MbrEntry(MbrEmpty(), 0, 0, 1ull << 63, 2, 7), 1, 0, 1ull << 63, 3, 7)},
      {"a length and the first offset", 20 * kGiB, MbrEntry(MbrEmpty(), 0, 1ull << 63, 1ull << 63, 1, 7)},
  };
  for (const auto& c : cases) {
    // Two lengths of 2^63 add up to 2^64, which wraps to 0 in uint64_t. Likewise a length and
    // offset of 2^63 each. Both must be detected rather than subtracted.
    io->SetOutput(kGeometry, Geometry(c.disk, 512).b);
    io->SetOutput(kGetLayout, c.layout.b);
    EXPECT_EQ(mgr.GetDiskFreeSpace(kDisk).value_or(1), 0u) << c.name;
  }
}

TEST_F(ManagementTest, MbrLayoutOfATenGiBDisk) {
  // The current layout is read first so that its disk signature can be written back with the new
  // layout.
  io->SetOutput(kGetLayout, MbrOne().b);
  io->SetOutput(kGeometry, Geometry(10737418240ull, 512).b);
  ASSERT_TRUE(mgr.PartitionDriveMbr(kDisk));
  // Order matters: read the layout, read the geometry, write the new layout, then update the disk
  // properties.
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kGetLayout, kGeometry, kSetLayout, kUpdate}));

  const auto b = io->LastInput(kSetLayout);
  ASSERT_EQ(b.size(), 624u);
  EXPECT_EQ(ReadU32(b, 0), 0u);
  EXPECT_EQ(ReadU32(b, 4), 4u);
  EXPECT_EQ(ReadU32(b, 8), 0xA1B2C3D4u) << "the disk keeps its signature";
  const std::size_t e = Entry(0);
  EXPECT_EQ(ReadU32(b, e), 0u);
  // The partition starts 2 MiB into the disk and runs to its end: 10737418240 - 2097152 =
  // 10735321088 bytes.
  EXPECT_EQ(ReadU64(b, e + 8), 2097152u);
  EXPECT_EQ(ReadU64(b, e + 16), 10737418240ull - 2097152);
  EXPECT_EQ(ReadU32(b, e + 24), 1u);
  // The bytes at +28, +33 and +34 are each expected to be 1, the type at +32 to be 7, and the
  // value at +36 to be 4096.
  EXPECT_EQ(ReadU32(b, e + 28), 1u);
  EXPECT_EQ(b[e + 32], 7);
  EXPECT_EQ(b[e + 33], 1);
  EXPECT_EQ(b[e + 34], 1);
  EXPECT_EQ(ReadU32(b, e + 36), 4096u);
  // Entries 1 to 3 must be zero bytes, not copied from the old layout.
  for (std::size_t i = Entry(1); i < 624; ++i) ASSERT_EQ(b[i], 0) << "byte " << i << " of the unused entries";
}

TEST_F(ManagementTest, MbrLayoutRefusesImpossibleGeometry) {
  io->SetOutput(kGetLayout, MbrEmpty().b);
  // A sector size of 0, and a 1 MiB disk that is smaller than the 2 MiB gap (so its length would
  // wrap below zero), must both be refused before anything is written.
  io->SetOutput(kGeometry, Geometry(10 * kGiB, 0).b);
  EXPECT_FALSE(mgr.PartitionDriveMbr(kDisk));
  io->SetOutput(kGeometry, Geometry(1048576, 512).b);
  EXPECT_FALSE(mgr.PartitionDriveMbr(kDisk));
  for (uint32_t code : Codes()) EXPECT_NE(code, kSetLayout) << "nothing may be written";
}

TEST_F(ManagementTest, GptLayoutOfAFreshDisk) {
  io->SetOutput(kGetLayout, GptEmpty().b);
  ASSERT_TRUE(mgr.PartitionDriveGpt(kDisk));
  // GPT needs no geometry: the usable range comes from the header of the current layout.
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kGetLayout, kSetLayout, kUpdate}));

  const auto b = io->LastInput(kSetLayout);
  ASSERT_EQ(b.size(), 624u);
  const auto current = GptEmpty().b;
  EXPECT_EQ(ReadU32(b, 0), 1u);
  EXPECT_EQ(ReadU32(b, 4), 2u);
  // Bytes 8 to 48 (the disk GUID, the usable start, the usable length and the value 128) are
  // copied from the current layout.
  EXPECT_TRUE(std::equal(b.begin() + 8, b.begin() + 48, current.begin() + 8)) << "GPT header part is kept";

  const std::size_t r = Entry(0), d = Entry(1);
  EXPECT_EQ(ReadU32(b, r), 1u);
  EXPECT_EQ(ReadU64(b, r + 8), 17408u);
  // The reserved partition starts at the usable start of 17408 and must end exactly at 16 MiB.
  EXPECT_EQ(ReadU64(b, r + 8) + ReadU64(b, r + 16), 16777216u);
  EXPECT_EQ(ReadU32(b, r + 24), 1u);
  EXPECT_EQ(ReadU32(b, r + 28), 1u);
  EXPECT_EQ(GuidAt(b, r + 32), kReserved);

  EXPECT_EQ(ReadU32(b, d), 1u);
  // The data partition starts at 18 MiB (18874368), leaving a 2 MiB gap after the reserved one.
  // Its length is the header's usable length minus that start.
  EXPECT_EQ(ReadU64(b, d + 8), 18874368u);
  EXPECT_EQ(ReadU64(b, d + 16), kUsable - 18874368);
  EXPECT_EQ(ReadU32(b, d + 24), 2u);
  EXPECT_EQ(ReadU32(b, d + 28), 1u);
  EXPECT_EQ(GuidAt(b, d + 32), kBasicData);

  const std::string zero = "00000000-0000-0000-0000-000000000000";
  // Each partition gets a fresh, nonzero id, and the two ids differ.
  EXPECT_NE(GuidAt(b, r + 48), zero);
  EXPECT_NE(GuidAt(b, d + 48), zero);
  EXPECT_NE(GuidAt(b, r + 48), GuidAt(b, d + 48));
  // Bytes +64 to +144 of an entry hold the attributes and the name; both stay zero for the
  // reserved partition.
  for (std::size_t i = r + 64; i < r + 144; ++i) ASSERT_EQ(b[i], 0) << "attributes and name of entry 0";
  for (std::size_t i = Entry(2); i < 624; ++i) ASSERT_EQ(b[i], 0) << "byte " << i << " of the unused entries";

  // The partition ids are new on every call.
  ASSERT_TRUE(mgr.PartitionDriveGpt(kDisk));
  // A second call must produce a different data-partition id.
  EXPECT_NE(GuidAt(io->LastInput(kSetLayout), d + 48), GuidAt(b, d + 48));
}

TEST_F(ManagementTest, GptLayoutRefusesAUsableRangeWithoutRoomForData) {
  // A length that would wrap around below zero must never reach the disk.
  for (uint64_t usable : {uint64_t{0}, uint64_t{16777216}, uint64_t{18874368}}) {
    // With usable lengths of 0, 16 MiB or exactly 18 MiB, the data length kUsable - 18874368 would
    // be zero or wrap, so each must be refused.
    io->SetOutput(kGetLayout, GptEmpty().U64(32, usable).b);
    EXPECT_FALSE(mgr.PartitionDriveGpt(kDisk)) << usable;
  }
  for (uint32_t code : Codes()) EXPECT_NE(code, kSetLayout) << "nothing may be written";
}

TEST_F(ManagementTest, DiskAttributesRequest) {
  ASSERT_TRUE(mgr.SetDiskAttributes(kDisk, kAttributeReadOnly, false, true));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kAttributes, kUpdate}));
  // Request layout: the size 40 at offset 0, a persist byte at 4, the attribute values at 8 and
  // the mask at 16. Clearing read-only with persist gives 0 at 8 and 2 at 16.
  const auto want = Bytes(40).U32(0, 40).U8(4, 1).U64(8, 0).U64(16, 2).b;
  EXPECT_EQ(io->LastInput(kAttributes), want);

  ASSERT_TRUE(mgr.SetDiskAttributes(kDisk, kAttributeOffline, true, false));
  // Setting offline without persist puts the mask itself at offset 8 and leaves the persist byte
  // 0.
  EXPECT_EQ(io->LastInput(kAttributes), Bytes(40).U32(0, 40).U64(8, 1).U64(16, 1).b);
}

TEST_F(ManagementTest, InitializeDiskSendsOnlyTheStyle) {
  ASSERT_TRUE(mgr.InitializeDisk(kDisk, "gpt"));
  // The 24-byte request carries only the style at offset 0: 1 for gpt and 0 for mbr, the rest
  // zero.
  EXPECT_EQ(io->LastInput(kCreate), Bytes(24).U32(0, 1).b);
  ASSERT_TRUE(mgr.InitializeDisk(kDisk, "mbr"));
  EXPECT_EQ(io->LastInput(kCreate), Bytes(24).b);

  // While the hooks are in scope, a process stop throws ProcessStopped instead of ending the test
  // binary.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  try {
    (void)mgr.InitializeDisk(kDisk, "raw");  // never returns: the stop hook throws
    FAIL() << "an unknown style must stop the process";
  } catch (const morvath::common::process::ProcessStopped& s) {
    EXPECT_TRUE(s.panic);
    EXPECT_EQ(s.message, "Invalid partition style raw");
  }
}

TEST_F(ManagementTest, FailuresCarryTheirTextAndTheSystemError) {
  // Error 122 is attached so each case can check that the system code survives the manager's added
  // prefix.
  const Error sys = Error::WithCode("The data area passed to a system call is too small", 122);
  struct Case {
    const char* name;
    std::function<void(FakeDeviceIo&)> arrange;
    std::function<MaybeError(Management&)> act;
    std::string prefix;
  };
  // Both lambdas turn a success into an empty MaybeError and a failure into its error, so one act
  // type fits every call.
  auto status = [](Status s) -> MaybeError { return s ? MaybeError{} : MaybeError{s.error()}; };
  auto result = [](const auto& r) -> MaybeError { return r ? MaybeError{} : MaybeError{r.error()}; };
  // Each prefix names the step that failed and is matched exactly, including the wording that
  // differs between operations.
  const Case cases[] = {
      {"open info", [&](FakeDeviceIo& f) { f.FailOperation("Open", sys); },
       [&](Management& m) { return result(m.GetPartitionInfo(kDisk)); }, "Error creating disk handle: "},
      {"open init", [&](FakeDeviceIo& f) { f.FailOperation("Open", sys); },
       [&](Management& m) { return status(m.InitializeDisk(kDisk, "gpt")); }, "Error creating disk handler: "},
      {"open raw", [&](FakeDeviceIo& f) { f.FailOperation("Open", sys); },
       [&](Management& m) { return result(m.ReadRawBytes(kDisk, 16)); }, "Error creating handle: "},
      {"read raw", [&](FakeDeviceIo& f) { f.FailOperation("Read", sys); },
       [&](Management& m) { return result(m.ReadRawBytes(kDisk, 16)); }, "Error reading file: "},
      {"layout", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kGetLayout), sys); },
       [&](Management& m) { return result(m.GetPartitionInfo(kDisk)); }, "Error getting drive layout: "},
      {"geometry", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kGeometry), sys); },
       [&](Management& m) { return result(m.GetDiskFreeSpace(kDisk)); }, "Error getting drive geometry: "},
      {"free layout", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kGetLayout), sys); },
       [&](Management& m) { return result(m.GetDiskFreeSpace(kDisk)); }, "Error getting drive layout: "},
      {"mbr geometry", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kGeometry), sys); },
       [&](Management& m) { return status(m.PartitionDriveMbr(kDisk)); }, "Error getting drive geometry: "},
      {"gpt set", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kSetLayout), sys); },
       [&](Management& m) { return status(m.PartitionDriveGpt(kDisk)); }, "Error setting drive layout: "},
      {"gpt update", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kUpdate), sys); },
       [&](Management& m) { return status(m.PartitionDriveGpt(kDisk)); }, "Error updating disk properties: "},
      {"mbr set", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kSetLayout), sys); },
       [&](Management& m) { return status(m.PartitionDriveMbr(kDisk)); }, "Error setting drive layout: "},
      {"attributes", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kAttributes), sys); },
       [&](Management& m) { return status(m.SetDiskAttributes(kDisk, 1, false, true)); },
       "Error setting disk attributes: "},
      {"attributes update", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kUpdate), sys); },
       [&](Management& m) { return status(m.SetDiskAttributes(kDisk, 1, false, true)); },
       "Error updating disk properties: "},
      {"create", [&](FakeDeviceIo& f) { f.FailOperationOn("Control", std::to_string(kCreate), sys); },
       [&](Management& m) { return status(m.InitializeDisk(kDisk, "mbr")); }, "Error initializing volume: "},
  };
  for (const auto& c : cases) {
    // Each case gets its own fake so that a failure armed in one case cannot leak into the next.
    // The GPT layout and 10 GiB geometry let every operation run up to the failing step.
    auto fake = std::make_shared<FakeDeviceIo>();
    fake->SetOutput(kGetLayout, GptEmpty().b);
    fake->SetOutput(kGeometry, Geometry(10 * kGiB, 512).b);
    c.arrange(*fake);
    Management m(fake);
    const MaybeError err = c.act(m);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Message(), c.prefix + sys.Message()) << c.name;
    EXPECT_TRUE(err->HasCode(122)) << c.name;
    // The handle must be closed even when a later step fails.
    EXPECT_EQ(fake->OpenHandles(), 0) << c.name << ": handle left open";
  }
}

TEST_F(ManagementTest, ReadRawBytesGivesTheBytesRead) {
  // The disk holds nine bytes; a read of 8 must return exactly the first eight.
  io->SetDiskBytes({0xEB, 0x52, 0x90, 0, 0, 0, 0, 0, 0x55});
  auto bytes = mgr.ReadRawBytes(kDisk, 8);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0xEB, 0x52, 0x90, 0, 0, 0, 0, 0}));
  // A short read gives what it read, not a buffer padded with zeros.
  io->SetDiskBytes({0, 0, 0});
  EXPECT_EQ(mgr.ReadRawBytes(kDisk, 8).value_or(std::vector<uint8_t>{}), (std::vector<uint8_t>{0, 0, 0}));
  // Raw reads open the disk with kGenericRead access and kShareRead sharing.
  EXPECT_EQ(io->Opens().back().access, 0x80000000u);
  EXPECT_EQ(io->Opens().back().share, 1u);

  io->FailOperation("Open", Error::NotExist("The system cannot find the file specified"));
  auto missing = mgr.ReadRawBytes(R"(\\.\PHYSICALDRIVE9)", 4096);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Error creating handle: The system cannot find the file specified");
  // The manager adds the "Error creating handle: " prefix but keeps the not-exist kind of the
  // error.
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(ManagementTest, PathsWithAZeroCharacterNeverReachTheSystem) {
  // Twenty characters: the drive path, a NUL, then 'x'. Passing the string as UTF-16 would cut it
  // at the NUL and reach a different path.
  const std::string bad("\\\\.\\PHYSICALDRIVE1\0x", 20);
  EXPECT_FALSE(mgr.GetPartitionInfo(bad));
  EXPECT_FALSE(mgr.ReadRawBytes(bad, 16));
  EXPECT_FALSE(mgr.SetVolumeLabel(bad, "data"));
  EXPECT_FALSE(mgr.SetVolumeMountPoint("D:\\", bad));
  // Rejection happens before any system call: no open and no volume call may be recorded.
  EXPECT_TRUE(io->Opens().empty());
  EXPECT_TRUE(io->VolumeCalls().empty());
}

TEST_F(ManagementTest, VolumeCallsPassTextsAndErrorsThrough) {
  const std::string volume = R"(\\?\Volume{6a1f2e3d-4c5b-4a69-8877-665544332211}\)";
  ASSERT_TRUE(mgr.SetVolumeMountPoint("D:\\", volume));
  ASSERT_TRUE(mgr.DeleteVolumeMountPoint("E:\\"));
  // The UTF-8 bytes C3 A9 must come back unchanged in the recorded call text.
  ASSERT_TRUE(mgr.SetVolumeLabel("D:\\", "Temporary Storage \xC3\xA9"));
  EXPECT_EQ(io->VolumeCalls(),
            (std::vector<std::string>{"SetVolumeMountPoint(D:\\, " + volume + ")", "DeleteVolumeMountPoint(E:\\)",
                                      "SetVolumeLabel(D:\\, Temporary Storage \xC3\xA9)"}));
  io->FailOperation("SetVolumeLabel", Error::WithCode("Access is denied", 5));
  auto s = mgr.SetVolumeLabel("D:\\", "x");
  ASSERT_FALSE(s);
  // Volume-call errors are passed through without a prefix.
  EXPECT_EQ(s.error().Message(), "Access is denied");
}

TEST(ControlCodeTest, MappedKindsAndUnmappedOnes) {
  // Kinds 0 to 6 and 8 map to the header's kIoctl* codes; kind 7 has no mapping.
  const std::pair<ControlCode, uint32_t> table[] = {{0, 0x7405C}, {1, 0x7C058}, {2, 0x7C054}, {3, 0x70050},
                                                    {4, 0x70140}, {5, 0x700A0}, {6, 0x7C0F4}, {8, 0x56C008}};
  for (const auto& [kind, code] : table) EXPECT_EQ(GetControlCode(kind), code) << kind;

  morvath::common::process::ScopedThrowingStopHooks hooks;
  // An unmapped kind stops the process, and its message names the kind.
  for (ControlCode kind : {7u, 9u, 42u}) {
    try {
      (void)GetControlCode(kind);  // never returns: the stop hook throws
      ADD_FAILURE() << kind << " is not mapped";
    } catch (const morvath::common::process::ProcessStopped& s) {
      EXPECT_EQ(s.message, "Un-Mapped Control Code " + std::to_string(kind));
    }
  }
}

TEST(LayoutTest, EntriesRoundTripThroughTheBuffer) {
  morvath::sys::disk::layout::DriveLayout buf{};
  morvath::sys::disk::layout::Entry gpt;
  gpt.PartitionStyle = morvath::sys::disk::layout::kStyleGpt;
  gpt.StartingOffset = 18874368;
  gpt.PartitionLength = 5 * kGiB;
  gpt.PartitionNumber = 2;
  gpt.RewritePartition = 1;
  gpt.GptPartitionType = *morvath::common::binary::GUIDFromString(kBasicData);
  gpt.GptPartitionId = *morvath::common::binary::GenerateGuid();
  gpt.Attributes = 0x8000000000000000ull;
  gpt.Name = u"Basic data partition";
  // Entry 3 is the last slot, occupying bytes 480 to 623 of the buffer.
  morvath::sys::disk::layout::WriteEntry(buf, 3, gpt);
  const auto back = morvath::sys::disk::layout::ReadEntry(buf, 3);
  EXPECT_EQ(back.StartingOffset, gpt.StartingOffset);
  EXPECT_EQ(back.PartitionLength, gpt.PartitionLength);
  EXPECT_EQ(back.GptPartitionType, gpt.GptPartitionType);
  EXPECT_EQ(back.GptPartitionId, gpt.GptPartitionId);
  EXPECT_EQ(back.Attributes, gpt.Attributes);
  EXPECT_EQ(back.Name, gpt.Name);
  // The name starts 72 bytes into the entry; its first UTF-16 unit, 'B', has its low byte there.
  EXPECT_EQ(buf[48 + 144 * 3 + 72], 'B');
  // The last byte of the buffer stays zero after the name is written.
  EXPECT_EQ(buf[623], 0);
}

}  // namespace
}  // namespace morvath::sys::disk
