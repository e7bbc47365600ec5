/*
 * Simulates, for tests, a machine's disks, partitions and volumes, keeping the whole state in a
 * JSON file that each call here reads afresh. DiskMachine owns that file and a folder beside it,
 * where each non-host volume's files live under its first letter or its GUID text. Through Change,
 * DiskMachine reads the state, applies an edit and writes the state back only when the edit
 * succeeds. MachineDeviceIo answers device-control, sector-read and mount-point calls against that
 * state. AnswerDiskQuery serves a fixed set of WQL queries from the same state, and RunFormat and
 * RunDiskpart imitate those tools' output and effects.
 */
#include "TestSupport/disk_machine.h"

#include <algorithm>
#include <charconv>

#include "Common/binary/databytes.h"
#include "Common/binary/guid.h"
#include "Common/json/json.h"
#include "Common/syserror/syserror.h"
#include "Common/text/ascii.h"
#include "Common/text/trim.h"
#include "Common/text/utf.h"
#include "Sys/disk/layout.h"
#include "TestSupport/fake_wmi.h"
#include "Types/filesystem.h"
#include "Types/format.h"
#include "Types/wmi_records.h"

namespace morvath::testing {

namespace {

namespace layout = morvath::sys::disk::layout;
namespace binary = morvath::common::binary;
namespace syserror = morvath::common::syserror;
namespace text = morvath::common::text;

// DiskNumberOf compares this prefix case-insensitively, and it also builds the Win32_DiskDrive
// device ids.
constexpr std::string_view kDrivePrefix = "\\\\.\\PHYSICALDRIVE";
// GPT type texts as the state stores them; they are matched by exact string equality, so a type
// written in a different letter case is not recognised.
constexpr std::string_view kReservedType = "e3c9e316-0b5c-4db8-817d-f92df00215ae";
constexpr std::string_view kBasicDataType = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
constexpr std::string_view kEfiSystemType = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
// Every simulated disk uses this sector size; the geometry, the MBR hidden sectors and both GPT
// reserved areas derive from it.
constexpr uint32_t kSectorSize = 512;
// Where a GPT disk's partitions may lie: after the protective MBR, the
// header and 128 entries (34 sectors), before the backup entries and header
// (33 sectors).
constexpr uint64_t kGptFirstUsable = 34 * kSectorSize;
// For a 1 GiB GPT disk (1073741824 bytes), partitions may lie from 17408 up to 1073741824 - 16896
// = 1073724928.
constexpr uint64_t kGptBackup = 33 * kSectorSize;
// The GPT header reports this maximum partition count.
constexpr uint32_t kGptMaxPartitions = 128;
// These error numbers are paired with their messages in SystemError.
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorUnrecognizedVolume = 1005;
// Format reports sizes in this unit, and diskpart's extend refuses to grow a partition by less
// than this.
constexpr uint64_t kMiB = 1ULL << 20;

// The conversion is lossy, so units it cannot convert never make a call fail.
std::string Narrow(const std::u16string& s) { return text::Utf16ToUtf8Lossy(s); }

// "\\.\PHYSICALDRIVE<n>" (the prefix in any case).
std::optional<int> DiskNumberOf(std::string_view path) {
  // At least one character must follow the prefix.
  if (path.size() <= kDrivePrefix.size() || !text::EqualFold(path.substr(0, kDrivePrefix.size()), kDrivePrefix))
    return std::nullopt;
  const std::string_view digits = path.substr(kDrivePrefix.size());
  int n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing text ("…DRIVE2x") and negative numbers ("…DRIVE-1") are rejected.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

// The letter of a drive-letter mount point ("E:\"); the machine has no
// folder mount points.
std::optional<std::string> LetterOf(std::string_view mountPoint) {
  // Only the three-character form "E:\" is accepted.
  if (mountPoint.size() != 3 || mountPoint[1] != ':' || mountPoint[2] != '\\') return std::nullopt;
  // Clearing bit 0x20 upper-cases an ASCII letter, so 'e' (0x65) becomes 'E' (0x45); anything else
  // then fails the range check.
  const char c = static_cast<char>(mountPoint[0] & ~0x20);
  if (c < 'A' || c > 'Z') return std::nullopt;
  return std::string(1, c);
}

// Returns the text between the braces, so "\\?\Volume{abc}\" gives "abc". An id without a
// well-ordered pair of braces is returned whole; the result serves as a folder name.
std::string GuidText(std::string_view volumeId) {
  const auto open = volumeId.find('{');
  const auto close = volumeId.find('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(volumeId);
  return std::string(volumeId.substr(open + 1, close - open - 1));
}

// Offline is checked first, so a disk that is both offline and read-only reports not ready.
Status Writable(const MachineDisk& d) {
  if (d.Offline) return Fail(syserror::SystemError(kErrorNotReady, "The device is not ready."));
  if (d.ReadOnly) return Fail(syserror::SystemError(kErrorWriteProtect, "The media is write protected."));
  return Ok();
}

// The end of the region partitions may use.
uint64_t UsableEnd(const MachineDisk& d) { return d.Style == "gpt" ? d.Size - kGptBackup : d.Size; }
// This is the usable length that the GPT header reports: the size minus both reserved areas.
uint64_t GptUsableLength(const MachineDisk& d) { return d.Size - kGptFirstUsable - kGptBackup; }

// Partitions Win32_DiskPartition lists: all but the reserved partition.
bool Listed(const MachinePartition& p) { return p.GptType != kReservedType; }

// Mirrors the Type text of Win32_DiskPartition; a set GPT type takes precedence over the MBR type.
std::string PartitionTypeText(const MachinePartition& p) {
  if (p.GptType == kBasicDataType) return "GPT: Basic Data";
  if (p.GptType == kEfiSystemType) return "GPT: System";
  if (!p.GptType.empty()) return "GPT: Unknown";
  if (p.MbrType == 7) return "Installable File System";
  return "Unknown";
}

// An empty text gives the all-zero GUID; any other text must parse, and a parse error is passed
// on.
Result<binary::Guid> GuidOrZero(const std::string& s) {
  if (s.empty()) return binary::Guid{};
  return binary::GUIDFromString(s);
}

// Both ends of each partition within the usable region, and no two overlapping.
Status CheckPlacement(const MachineDisk& d, const std::vector<MachinePartition>& parts) {
  // An MBR partition may start at the second sector, because the first sector holds the boot
  // record.
  const uint64_t first = d.Style == "gpt" ? kGptFirstUsable : kSectorSize;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    // Offset is checked against the end before the subtraction, so the subtraction cannot wrap.
    // Length is compared with the remaining room rather than adding Offset + Length, which could
    // overflow.
    if (p.Length == 0 || p.Offset < first || p.Offset > UsableEnd(d) || p.Length > UsableEnd(d) - p.Offset)
      return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
    for (std::size_t j = 0; j < i; ++j) {
      const auto& q = parts[j];
      // Ranges are half-open, so [1024,2048) and [2048,4096) touch without overlapping and are
      // accepted.
      if (p.Offset < q.Offset + q.Length && q.Offset < p.Offset + p.Length)
        return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
    }
  }
  return Ok();
}

// The extended layout as the disk reports it.
Status FillLayout(const MachineDisk& d, std::span<uint8_t> out) {
  // A state that holds more partitions than the layout buffer has entries is a setup error, not a
  // device error.
  if (d.Partitions.size() > layout::kEntryCount)
    return Fail(Errorf("the simulated disk %d has more partitions than the machine reports", d.Number));
  // A too-small buffer fails; a larger one gets its tail zeroed by the fill below.
  if (out.size() < layout::kDriveLayoutSize) return Fail(syserror::SystemError(kErrorInsufficientBuffer, "The data area passed to a system call is too small."));
  layout::DriveLayout buf{};
  layout::Header h;
  if (d.Style == "mbr") {
    h.PartitionStyle = layout::kStyleMbr;
    // MBR layouts report every slot, with unused ones zero; GPT layouts report only the partitions
    // present.
    h.PartitionCount = layout::kEntryCount;
    h.MbrSignature = d.Signature;
  } else if (d.Style == "gpt") {
    h.PartitionStyle = layout::kStyleGpt;
    h.PartitionCount = static_cast<uint32_t>(d.Partitions.size());
    // A malformed disk id in the state makes the call fail.
    auto id = GuidOrZero(d.DiskId);
    if (!id) return Fail(id.error());
    h.Gpt.DiskId = *id;
    h.Gpt.StartingUsableOffset = kGptFirstUsable;
    h.Gpt.UsableLength = GptUsableLength(d);
    h.Gpt.MaxPartitionCount = kGptMaxPartitions;
  } else {
    // A raw disk reports only its style; no style-specific header fields are set.
    h.PartitionStyle = layout::kStyleRaw;
  }
  layout::WriteHeader(buf, h);
  for (std::size_t i = 0; i < d.Partitions.size(); ++i) {
    const auto& p = d.Partitions[i];
    layout::Entry e;
    e.PartitionStyle = h.PartitionStyle;
    e.StartingOffset = p.Offset;
    e.PartitionLength = p.Length;
    // Partition numbers are 1-based, in the order the state lists the partitions.
    e.PartitionNumber = static_cast<uint32_t>(i + 1);
    if (d.Style == "gpt") {
      auto type = GuidOrZero(p.GptType);
      if (!type) return Fail(type.error());
      auto id = GuidOrZero(p.GptId);
      if (!id) return Fail(id.error());
      e.GptPartitionType = *type;
      e.GptPartitionId = *id;
    } else {
      e.MbrPartitionType = static_cast<uint8_t>(p.MbrType);
      e.BootIndicator = p.Active;
      e.RecognizedPartition = true;
      // Hidden sectors are the offset in sectors, so offset 1048576 gives 2048.
      e.HiddenSectors = static_cast<uint32_t>(p.Offset / kSectorSize);
    }
    layout::WriteEntry(buf, i, e);
  }
  // The whole output is zeroed first, so bytes beyond the layout never keep stale data.
  std::fill(out.begin(), out.end(), 0);
  std::copy(buf.begin(), buf.end(), out.begin());
  return Ok();
}

// A new layout written to the disk: partitions that stay where they were
// keep their volumes, new ones get new RAW volumes (the reserved partition
// none), and the volumes of the others are gone with them.
Status SetLayout(DiskMachine& machine, MachineState& state, MachineDisk& d, std::span<const uint8_t> in) {
  // The input must hold a full layout buffer, and the disk must be online and writable.
  if (in.size() < layout::kDriveLayoutSize) return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
  if (auto st = Writable(d); !st) return st;
  const std::span<const uint8_t, layout::kDriveLayoutSize> buf(in.data(), layout::kDriveLayoutSize);
  const layout::Header h = layout::ReadHeader(buf);
  const bool gpt = d.Style == "gpt";
  // The header's style must match the disk's current style; a raw disk must first be given a style
  // through CreateDisk.
  if (d.Style == "raw" || h.PartitionStyle != (gpt ? layout::kStyleGpt : layout::kStyleMbr))
    return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
  std::vector<MachinePartition> next;
  // The header's count is capped at the buffer's entry count, so an MBR count larger than the
  // slots cannot read past the buffer.
  for (std::size_t i = 0; i < std::min<std::size_t>(h.PartitionCount, layout::kEntryCount); ++i) {
    const layout::Entry e = layout::ReadEntry(buf, i);
    MachinePartition p;
    p.Offset = e.StartingOffset;
    p.Length = e.PartitionLength;
    if (gpt) {
      // A zero type GUID marks an unused GPT slot.
      if (e.GptPartitionType == binary::Guid{}) continue;
      p.GptType = binary::GUIDToString(e.GptPartitionType);
      p.GptId = binary::GUIDToString(e.GptPartitionId);
    } else {
      // MBR type 0 marks an unused slot.
      if (e.MbrPartitionType == 0) continue;
      p.MbrType = e.MbrPartitionType;
      p.Active = e.BootIndicator;
    }
    next.push_back(std::move(p));
  }
  // Placement is validated before anything changes, so a rejected layout leaves the disk as it
  // was.
  if (auto st = CheckPlacement(d, next); !st) return st;
  std::vector<std::string> gone;
  for (const auto& old : d.Partitions) {
    auto same = std::find_if(next.begin(), next.end(), [&](const MachinePartition& p) {
      // Only offset, length and type must match; a changed GPT id or active flag still keeps the
      // old volume.
      return p.Offset == old.Offset && p.Length == old.Length && p.GptType == old.GptType && p.MbrType == old.MbrType;
    });
    // Because of the empty check, each new partition inherits at most one old volume; a second
    // identical old partition loses its volume.
    if (same != next.end() && same->Volume.empty()) {
      same->Volume = old.Volume;
      same->System = old.System;
    } else if (!old.Volume.empty()) {
      gone.push_back(old.Volume);
    }
  }
  // Every new partition except the reserved one gets a freshly numbered volume.
  for (auto& p : next)
    if (p.Volume.empty() && p.GptType != kReservedType) p.Volume = machine.AddVolume(state);
  // A GPT disk keeps its id, while an MBR disk takes its signature from the header.
  if (!gpt) d.Signature = h.MbrSignature;
  d.Partitions = std::move(next);
  // The old volumes are removed only after the partitions are replaced. If a removal fails, the
  // call returns that error, so Change does not write the state back.
  for (const auto& id : gone)
    if (auto st = machine.RemoveVolume(state, id); !st) return st;
  return Ok();
}

Status CreateDisk(DiskMachine& machine, MachineState& state, MachineDisk& d, std::span<const uint8_t> in) {
  // The input starts with the style as a u32 at offset 0, followed at offset 4 by either the MBR
  // signature or the GPT disk GUID.
  if (in.size() < layout::kCreateDiskSize) return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
  if (auto st = Writable(d); !st) return st;
  const uint32_t style = binary::GetU32(in, 0);
  if (style != layout::kStyleMbr && style != layout::kStyleGpt)
    return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
  const int number = d.Number;
  std::vector<std::string> gone;
  for (const auto& p : d.Partitions)
    if (!p.Volume.empty()) gone.push_back(p.Volume);
  // Every partition is dropped, and the volumes they held are removed once the new style is set.
  d.Partitions.clear();
  if (style == layout::kStyleMbr) {
    d.Style = "mbr";
    d.DiskId.clear();
    // A signature of zero asks the system for one.
    d.Signature = binary::GetU32(in, 4);
    // A fixed base plus the disk number keeps the generated signatures distinct; disk 2 gets the
    // base plus 2.
    if (d.Signature == 0) d.Signature = 0x6d6f0000u + static_cast<uint32_t>(number);
  } else {
    d.Style = "gpt";
    d.Signature = 0;
    const binary::Guid given = binary::GuidFromBytes(in.data() + 4);
    // A zero GUID is replaced by a fixed text whose last group is the disk number in twelve
    // digits, so disk 3 ends in 000000000003.
    d.DiskId = given == binary::Guid{} ? Sprintf("6d6f7276-6469-736b-0000-%012d", number) : binary::GUIDToString(given);
  }
  for (const auto& id : gone)
    if (auto st = machine.RemoveVolume(state, id); !st) return st;
  return Ok();
}

// The cylinder count is the size divided by 255 × 63 × 512 = 8225280, so a 1 GiB disk reports 130
// cylinders.
void FillGeometry(const MachineDisk& d, std::span<uint8_t> out) {
  std::array<uint8_t, layout::kGeometrySize> g{};
  constexpr uint32_t kTracks = 255, kSectors = 63;
  binary::PutU64(g, 0, d.Size / (uint64_t{kTracks} * kSectors * kSectorSize));
  binary::PutU32(g, 8, 12);  // fixed media
  binary::PutU32(g, 12, kTracks);
  binary::PutU32(g, 16, kSectors);
  binary::PutU32(g, 20, kSectorSize);
  binary::PutU64(g, 24, d.Size);
  // A shorter output buffer gets only the leading part of the geometry, with no error.
  std::copy_n(g.begin(), std::min(out.size(), g.size()), out.begin());
}

// The attributes are read at offset 8 and the mask at offset 16; only the offline and read-only
// bits named in the mask change, and other bits are ignored.
Status SetAttributes(MachineDisk& d, std::span<const uint8_t> in) {
  if (in.size() < layout::kSetDiskAttributesSize) return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
  const uint64_t attributes = binary::GetU64(in, 8);
  const uint64_t mask = binary::GetU64(in, 16);
  if (mask & morvath::sys::disk::kAttributeOffline) d.Offline = (attributes & morvath::sys::disk::kAttributeOffline) != 0;
  if (mask & morvath::sys::disk::kAttributeReadOnly) d.ReadOnly = (attributes & morvath::sys::disk::kAttributeReadOnly) != 0;
  return Ok();
}

// The first sectors as the disk holds them: zeros until a partition table
// is written, then a boot record (and a GPT header behind it).
void FillHead(const MachineDisk& d, std::span<uint8_t> out) {
  // The buffer is zeroed first, so a raw disk without partitions reads as all zeros.
  std::fill(out.begin(), out.end(), 0);
  if (d.Style == "raw" && d.Partitions.empty()) return;
  // Writes that fall beyond the buffer are dropped, so a short read gets a truncated head without
  // error.
  const auto put = [&](std::size_t at, uint8_t b) {
    if (at < out.size()) out[at] = b;
  };
  // The signature is stored little-endian at bytes 440–443, so 0x11223344 is written as 44 33 22
  // 11.
  for (int i = 0; i < 4; ++i) put(440 + static_cast<std::size_t>(i), static_cast<uint8_t>(d.Signature >> (8 * i)));
  // Bytes 510 and 511 hold the boot-record signature.
  put(510, 0x55);
  put(511, 0xAA);
  if (d.Style == "gpt") {
    const std::string_view sig = "EFI PART";
    // The GPT header's signature starts the second sector (offset 512) and appears only if the
    // buffer reaches that far.
    for (std::size_t i = 0; i < sig.size(); ++i) put(kSectorSize + i, static_cast<uint8_t>(sig[i]));
  }
}

}  // namespace

// ---------------------------------------------------------------- state

MachineDisk* MachineState::FindDisk(int number) {
  // Returns the first disk with that number; the pointer stays valid only while Disks is not
  // resized.
  for (auto& d : Disks)
    if (d.Number == number) return &d;
  return nullptr;
}

MachineVolume* MachineState::FindVolume(const std::string& id) {
  // Volume ids match case-insensitively.
  for (auto& v : Volumes)
    if (text::EqualFold(v.Id, id)) return &v;
  return nullptr;
}

MachineVolume* MachineState::VolumeAt(const std::string& letter) {
  // Returns the first volume holding the letter, compared case-insensitively.
  for (auto& v : Volumes)
    for (const auto& l : v.Letters)
      if (text::EqualFold(l, letter)) return &v;
  return nullptr;
}

std::optional<std::pair<MachineDisk*, MachinePartition*>> MachineState::PartitionOf(const std::string& volumeId) {
  // Returns pointers into Disks and Partitions. Partitions without a volume are skipped, so an
  // empty id never matches.
  for (auto& d : Disks)
    for (auto& p : d.Partitions)
      if (!p.Volume.empty() && text::EqualFold(p.Volume, volumeId)) return std::make_pair(&d, &p);
  return std::nullopt;
}

// ---------------------------------------------------------------- the file

DiskMachine::DiskMachine(types::FileSystem& files, std::string stateFile)
    : files_(files), stateFile_(std::move(stateFile)) {
  // The folder is the state file's directory, with either separator accepted, so "C:\t\m.json"
  // gives "C:\t"; a bare file name gives ".".
  const auto slash = stateFile_.find_last_of("\\/");
  folder_ = slash == std::string::npos ? "." : stateFile_.substr(0, slash);
}

Result<MachineState> DiskMachine::Read() const {
  auto bytes = files_.ReadFile(stateFile_);
  if (!bytes) return Fail(Errorf("the simulated machine %s: %w", stateFile_, bytes.error()));
  // Unknown keys are rejected, so a misspelled field in a test's state file fails the read.
  auto state = morvath::common::json::Decode<MachineState>(*bytes, {.rejectUnknownKeys = true});
  if (!state) return Fail(Errorf("the simulated machine %s: %w", stateFile_, state.error()));
  return state;
}

Status DiskMachine::Write(const MachineState& state) {
  // The state is written with a two-space indent and a trailing newline.
  return files_.WriteFile(stateFile_, morvath::common::json::Encode(state, "  ") + "\n", 0666);
}

// The change edits a freshly read copy; the file is rewritten only if the change returns success.
Status DiskMachine::Change(const std::function<Status(MachineState&)>& change) {
  auto state = Read();
  if (!state) return Fail(state.error());
  if (auto st = change(*state); !st) return st;
  return Write(*state);
}

std::string DiskMachine::FilesOf(const MachineVolume& volume) const {
  // Host volumes have no folder of their own; ClearFiles refuses them and RemoveVolume skips their
  // files.
  if (volume.Host) return "";
  // The first letter decides the folder, so letters {"e","F"} give folder\letters\E.
  if (!volume.Letters.empty()) return folder_ + "\\letters\\" + text::ToUpperAscii(volume.Letters.front());
  return folder_ + "\\volumes\\" + GuidText(volume.Id);
}

// Called after a volume's letters change: gaining a first letter moves files from volumes\<guid>
// to letters\<letter>, and losing the last letter moves them back.
Status DiskMachine::MoveFiles(const MachineVolume& before, const MachineVolume& after) {
  const std::string from = FilesOf(before), to = FilesOf(after);
  // Adding a second letter leaves the folder unchanged, so nothing moves.
  if (from == to) return Ok();
  // The target folder is created even when the source folder does not exist.
  if (auto st = files_.MkdirAll(to, 0777); !st) return st;
  auto present = files_.IsPathPresent(from);
  if (!present) return Fail(present.error());
  if (!*present) return Ok();
  auto names = files_.ReadDir(from);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    auto info = files_.Stat(from + "\\" + name);
    if (!info) return Fail(info.error());
    // Only flat folders can be moved; a subfolder fails the move, and files already copied are
    // left in place.
    if (info->IsDir) return Fail(Errorf("the simulated volume %s holds a folder %s; the machine moves only files", before.Id, name));
    auto bytes = files_.ReadFile(from + "\\" + name);
    if (!bytes) return Fail(bytes.error());
    if (auto st = files_.WriteFile(to + "\\" + name, *bytes, 0666); !st) return st;
  }
  // The source is removed only after every file is copied.
  return files_.RemoveAll(from);
}

Status DiskMachine::ClearFiles(const MachineVolume& volume) {
  // The volume's folder is removed and recreated, so the volume ends with an empty folder.
  const std::string at = FilesOf(volume);
  if (at.empty()) return Fail(Errorf("the simulated machine does not wipe the prefix's own volume %s", volume.Id));
  if (auto st = files_.RemoveAll(at); !st) return st;
  return files_.MkdirAll(at, 0777);
}

Status DiskMachine::RemoveVolume(MachineState& state, const std::string& volumeId) {
  auto it = std::find_if(state.Volumes.begin(), state.Volumes.end(),
                         [&](const MachineVolume& v) { return text::EqualFold(v.Id, volumeId); });
  // An unknown id is not an error, so removing a volume twice succeeds.
  if (it == state.Volumes.end()) return Ok();
  // A host volume's files are the prefix's own: the machine only forgets it.
  if (!it->Host)
    if (auto st = files_.RemoveAll(FilesOf(*it)); !st) return st;
  // The volume is erased from the state only after its files are gone; a failed removal keeps it.
  state.Volumes.erase(it);
  return Ok();
}

std::string DiskMachine::AddVolume(MachineState& state) {
  MachineVolume v;
  // NextVolume is incremented on each use, so ids never repeat within a state; 7 gives a tail of
  // 000000000007.
  v.Id = Sprintf("\\\\?\\Volume{6d6f7276-766f-6c75-6d65-%012d}\\", state.NextVolume++);
  state.Volumes.push_back(v);
  return v.Id;
}

// ---------------------------------------------------------------- device calls

Result<types::OwnedHandle> MachineDeviceIo::Open(const std::u16string& path, uint32_t, uint32_t) {
  // Any error from Record is returned before the state is read.
  if (auto err = Record("Open", {Narrow(path)})) return Fail(*err);
  const auto number = DiskNumberOf(Narrow(path));
  // Paths that are not physical-drive paths report file not found.
  if (!number) return Fail(syserror::StandardError(syserror::kErrorFileNotFound));
  auto state = machine_.Read();
  if (!state) return Fail(state.error());
  // A handle is issued only for a disk present in the state when Open runs.
  if (state->FindDisk(*number) == nullptr) return Fail(syserror::StandardError(syserror::kErrorFileNotFound));
  // The handle's value names the disk: its number plus one (never null).
  return types::OwnedHandle(reinterpret_cast<morvath::sys::disk::DeviceHandle>(static_cast<uintptr_t>(*number) + 1),
                            [](types::OwnedHandle::Value) -> Status { return Ok(); });
}

Status MachineDeviceIo::Control(morvath::sys::disk::DeviceHandle h, uint32_t code, std::span<const uint8_t> in,
                                std::span<uint8_t> out) {
  if (auto err = Record("Control", {std::to_string(code)})) return Fail(*err);
  // Reverses the +1 that Open added to the disk number.
  const int number = static_cast<int>(reinterpret_cast<uintptr_t>(h) - 1);
  bool changes = false;
  // Only these three codes go through Change and rewrite the state file; all other codes only read
  // it.
  switch (code) {
    case morvath::sys::disk::kIoctlDiskCreateDisk:
    case morvath::sys::disk::kIoctlDiskSetDriveLayoutEx:
    case morvath::sys::disk::kIoctlDiskSetDiskAttributes:
      changes = true;
      break;
    default:
      break;
  }
  const auto act = [&](MachineState& state) -> Status {
    MachineDisk* d = state.FindDisk(number);
    // A disk removed from the state since the handle was opened gives an invalid handle.
    if (d == nullptr) return Fail(syserror::StandardError(syserror::kErrorInvalidHandle));
    switch (code) {
      case morvath::sys::disk::kIoctlDiskGetDriveLayoutEx:
        return FillLayout(*d, out);
      case morvath::sys::disk::kIoctlDiskGetDriveGeometryEx:
        FillGeometry(*d, out);
        return Ok();
      case morvath::sys::disk::kIoctlDiskGetLengthInfo:
        // Length info needs an 8-byte buffer for the size.
        if (out.size() < 8) return Fail(syserror::SystemError(kErrorInsufficientBuffer, "The data area passed to a system call is too small."));
        binary::PutU64(out, 0, d->Size);
        return Ok();
      case morvath::sys::disk::kIoctlDiskUpdateProperties:
        // Accepted, with no effect.
        return Ok();
      case morvath::sys::disk::kIoctlDiskCreateDisk:
        return CreateDisk(machine_, state, *d, in);
      case morvath::sys::disk::kIoctlDiskSetDriveLayoutEx:
        return SetLayout(machine_, state, *d, in);
      case morvath::sys::disk::kIoctlDiskSetDiskAttributes:
        return SetAttributes(*d, in);
      default:
        return Fail(syserror::StandardError(syserror::kErrorInvalidFunction));
    }
  };
  if (changes) return machine_.Change(act);
  auto state = machine_.Read();
  if (!state) return Fail(state.error());
  return act(*state);
}

Result<std::size_t> MachineDeviceIo::Read(morvath::sys::disk::DeviceHandle h, std::span<uint8_t> buffer) {
  if (auto err = Record("Read")) return Fail(*err);
  auto state = machine_.Read();
  if (!state) return Fail(state.error());
  // Every read returns the disk's head no matter how often it is called, and reports the whole
  // buffer as filled.
  const MachineDisk* d = state->FindDisk(static_cast<int>(reinterpret_cast<uintptr_t>(h) - 1));
  if (d == nullptr) return Fail(syserror::StandardError(syserror::kErrorInvalidHandle));
  FillHead(*d, buffer);
  return buffer.size();
}

Status MachineDeviceIo::SetVolumeMountPoint(const std::u16string& mountPoint, const std::u16string& volumeName) {
  if (auto err = Record("SetVolumeMountPoint", {Narrow(mountPoint), Narrow(volumeName)})) return Fail(*err);
  // Only drive-letter mount points are supported.
  const auto letter = LetterOf(Narrow(mountPoint));
  if (!letter) return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
  return machine_.Change([&](MachineState& state) -> Status {
    MachineVolume* v = state.FindVolume(Narrow(volumeName));
    if (v == nullptr) return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
    // A letter already held by any volume, this one included, fails as not empty.
    if (state.VolumeAt(*letter) != nullptr) return Fail(syserror::StandardError(syserror::kErrorDirNotEmpty));
    // The copy taken before the change lets MoveFiles compute the old folder.
    const MachineVolume before = *v;
    v->Letters.push_back(*letter);
    return machine_.MoveFiles(before, *v);
  });
}

Status MachineDeviceIo::DeleteVolumeMountPoint(const std::u16string& mountPoint) {
  if (auto err = Record("DeleteVolumeMountPoint", {Narrow(mountPoint)})) return Fail(*err);
  const auto letter = LetterOf(Narrow(mountPoint));
  if (!letter) return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
  return machine_.Change([&](MachineState& state) -> Status {
    MachineVolume* v = state.VolumeAt(*letter);
    if (v == nullptr) return Fail(syserror::StandardError(syserror::kErrorFileNotFound));
    const MachineVolume before = *v;
    // Removes every case variant of the letter. If none remain, the files move back to the GUID
    // folder.
    std::erase_if(v->Letters, [&](const std::string& l) { return text::EqualFold(l, *letter); });
    return machine_.MoveFiles(before, *v);
  });
}

Result<std::u16string> MachineDeviceIo::GetVolumeNameForVolumeMountPoint(const std::u16string& mountPoint) {
  if (auto err = Record("GetVolumeNameForVolumeMountPoint", {Narrow(mountPoint)})) return Fail(*err);
  const auto letter = LetterOf(Narrow(mountPoint));
  if (!letter) return Fail(syserror::StandardError(syserror::kErrorInvalidParameter));
  auto state = machine_.Read();
  if (!state) return Fail(state.error());
  const MachineVolume* v = state->VolumeAt(*letter);
  if (v == nullptr) return Fail(syserror::StandardError(syserror::kErrorFileNotFound));
  return text::Utf8ToUtf16Lossy(v->Id);
}

Status MachineDeviceIo::SetVolumeLabel(const std::u16string& rootPath, const std::u16string& label) {
  if (auto err = Record("SetVolumeLabel", {Narrow(rootPath), Narrow(label)})) return Fail(*err);
  const auto letter = LetterOf(Narrow(rootPath));
  // A root path that is not a drive letter fails as an invalid name.
  if (!letter) return Fail(syserror::StandardError(syserror::kErrorInvalidName));
  return machine_.Change([&](MachineState& state) -> Status {
    MachineVolume* v = state.VolumeAt(*letter);
    if (v == nullptr) return Fail(syserror::StandardError(syserror::kErrorPathNotFound));
    // A volume never formatted has no file system and refuses a label.
    if (v->FileSystem.empty())
      return Fail(syserror::SystemError(kErrorUnrecognizedVolume,
                                        "The volume does not contain a recognized file system.\r\nPlease make sure "
                                        "that all required file system drivers are loaded and that the volume is not "
                                        "corrupted."));
    // NTFS labels hold at most 32 characters.
    if (text::Utf8ToUtf16Lossy(Narrow(label)).size() > 32) return Fail(syserror::StandardError(syserror::kErrorInvalidName));
    // The length limit counts UTF-16 units, not bytes.
    v->Label = Narrow(label);
    return Ok();
  });
}

// ---------------------------------------------------------------- WMI

namespace {

// The class a WQL text selects from, lower case, and its WHERE clause.
struct QueryParts {
  // The class name, lower-cased.
  std::string cls;
  // The rest of the query after the class, trimmed and in its original case.
  std::string where;
};
std::optional<QueryParts> DiskQueryParts(const std::string& wql) {
  // Only the copy used to find the class is lower-cased; the WHERE text keeps its case for
  // numberIn's exact match.
  const std::string lower = text::ToLowerAscii(wql);
  const auto from = lower.find(" from ");
  if (from == std::string::npos) return std::nullopt;
  // 6 is the length of " from ".
  const std::size_t start = from + 6;
  const std::size_t end = lower.find(' ', start);
  QueryParts q;
  q.cls = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // "SELECT * FROM Win32_DiskPartition where DiskIndex=2" gives class "win32_diskpartition" and
  // where "where DiskIndex=2".
  if (end != std::string::npos) q.where = std::string(text::TrimSpace(std::string_view(wql).substr(end)));
  static const std::vector<std::string> kClasses = {"win32_diskdrive", "win32_diskpartition", "msft_partition",
                                                    "win32_volume", "win32_logicaldisktopartition", "msft_disk"};
  // For any other class the result is nullopt, so the query is not claimed here.
  if (std::find(kClasses.begin(), kClasses.end(), q.cls) == kClasses.end()) return std::nullopt;
  return q;
}

}  // namespace

std::optional<Result<std::vector<Value>>> AnswerDiskQuery(const DiskMachine& machine, const std::string& wql) {
  // The class is checked before the state is read, so unclaimed queries never touch the state
  // file.
  if (!DiskQueryParts(wql)) return std::nullopt;
  auto state = machine.Read();
  if (!state) return Fail(state.error());
  return AnswerDiskQuery(*state, wql);
}

std::optional<Result<std::vector<Value>>> AnswerDiskQuery(const MachineState& constState, const std::string& wql) {
  const auto parts = DiskQueryParts(wql);
  if (!parts) return std::nullopt;
  const std::string& cls = parts->cls;
  const std::string& where = parts->where;
  // A mutable copy is needed because the lookup methods return non-const pointers.
  MachineState state = constState;
  std::vector<Value> rows;
  // The number in a WHERE clause of exactly the form `format` (one %d).
  const auto numberIn = [&](std::string_view format) -> std::optional<int> {
    // The clause is reformatted with the number found and compared whole, so letter case, spacing
    // and any extra condition must match exactly. "where DiskIndex=2" matches, while "WHERE
    // DiskIndex=2" does not.
    const std::size_t at = where.find_first_of("0123456789");
    if (at == std::string::npos) return std::nullopt;
    int n = 0;
    const auto read = std::from_chars(where.data() + at, where.data() + where.size(), n);
    if (read.ec != std::errc() || where != Sprintf(std::string(format), n)) return std::nullopt;
    return n;
  };
  const auto unexpected = [&]() -> std::optional<Result<std::vector<Value>>> {
    return Fail(Errorf("the simulated machine answers no such query: %s", wql));
  };
  std::vector<MachineDisk> disks = state.Disks;
  // Sorting by number makes rows come out in disk order whatever the state's order.
  std::sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) { return a.Number < b.Number; });

  if (cls == "win32_diskdrive") {
    // This class accepts no WHERE clause; any clause is an error.
    if (!where.empty()) return unexpected();
    for (const auto& d : disks) {
      types::Win32_DiskDrive r;
      r.DeviceId = std::string(kDrivePrefix) + std::to_string(d.Number);
      r.Size = d.Size;
      r.Model = d.Model;
      r.SCSIPort = d.ScsiPort;
      r.SCSITargetId = d.ScsiTargetId;
      r.SerialNumber = d.SerialNumber;
      rows.push_back(WmiRow(r));
    }
  } else if (cls == "win32_diskpartition") {
    const auto n = numberIn("where DiskIndex=%d");
    if (!n) return unexpected();
    // An unknown disk number yields no rows rather than an error.
    if (const MachineDisk* d = state.FindDisk(*n))
      for (const auto& p : d->Partitions)
        if (Listed(p)) rows.push_back(WmiRow(types::Win32_DiskPartition{*n, PartitionTypeText(p)}));
  } else if (cls == "msft_partition") {
    const auto n = numberIn("WHERE DiskNumber=%d AND TransitionState=1 AND IsHidden=False AND IsSystem=False");
    if (!n) return unexpected();
    if (const MachineDisk* d = state.FindDisk(*n)) {
      for (const auto& p : d->Partitions) {
        // The reserved partition counts as hidden.
        if (!Listed(p) || p.System) continue;
        types::MSFT_Partition r;
        // System partitions are skipped to honour IsSystem=False. A partition without a volume
        // still gives a row, with no access paths.
        if (const MachineVolume* v = state.FindVolume(p.Volume)) {
          // The letter paths come before the volume id.
          for (const auto& l : v->Letters) r.AccessPaths.push_back(l + ":\\");
          r.AccessPaths.push_back(v->Id);
        }
        rows.push_back(WmiRow(r));
      }
    }
  } else if (cls == "win32_volume") {
    if (!where.empty()) return unexpected();
    for (const auto& v : state.Volumes) {
      types::Win32_Volume r;
      r.DeviceId = v.Id;
      if (!v.Letters.empty()) r.DriveLetter = v.Letters.front() + ":";
      if (!v.Label.empty()) r.Label = v.Label;
      // Free space is reported as the full partition length, and only for a formatted volume on a
      // partition.
      if (auto at = state.PartitionOf(v.Id); at && !v.FileSystem.empty()) r.FreeSpace = at->second->Length;
      rows.push_back(WmiRow(r));
    }
  } else if (cls == "win32_logicaldisktopartition") {
    if (!where.empty()) return unexpected();
    for (const auto& d : disks) {
      // The index counts listed partitions only, from zero; a disk with a reserved partition and
      // then two data partitions gives indices 0 and 1.
      int index = 0;
      for (const auto& p : d.Partitions) {
        if (!Listed(p)) continue;
        if (const MachineVolume* v = state.FindVolume(p.Volume)) {
          // Each letter of a volume yields its own row.
          for (const auto& l : v->Letters) {
            types::Win32_LogicalDiskToPartition r;
            r.Antecedent = Sprintf(
                "\\\\MORVATH-HARNESS\\root\\cimv2:Win32_DiskPartition.DeviceID=\"Disk #%d, Partition #%d\"", d.Number,
                index);
            r.Dependent = "\\\\MORVATH-HARNESS\\root\\cimv2:Win32_LogicalDisk.DeviceID=\"" + l + ":\"";
            rows.push_back(WmiRow(r));
          }
        }
        ++index;
      }
    }
  } else {  // msft_disk
    const auto n = numberIn("WHERE Number=%d");
    if (!n) return unexpected();
    if (const MachineDisk* d = state.FindDisk(*n)) {
      types::MSFT_Disk r;
      r.UniqueId = d->UniqueId;
      r.FriendlyName = d->FriendlyName;
      r.IsBoot = d->Boot;
      r.IsSystem = d->System;
      rows.push_back(WmiRow(r));
    }
  }
  return rows;
}

// ---------------------------------------------------------------- tools

ToolRun RunFormat(DiskMachine& machine, const std::vector<std::string>& args) {
  // The first argument is a letter with a colon; "e:" selects E.
  if (args.empty() || !LetterOf(args[0] + "\\"))
    return {4, "Required parameter missing -\r\n"};
  const std::string letter = *LetterOf(args[0] + "\\");
  // The file system defaults to NTFS and the label to empty.
  std::string fileSystem = "NTFS", label;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string a = text::ToLowerAscii(args[i]);
    // The file system name is upper-cased and the label kept as given; /q and /y are accepted and
    // ignored. Any other switch is rejected before the state is touched.
    if (a.starts_with("/fs:")) fileSystem = text::ToUpperAscii(args[i].substr(4));
    else if (a.starts_with("/v:")) label = args[i].substr(3);
    else if (a != "/q" && a != "/y") return {4, "Invalid parameter - " + args[i] + "\r\n"};
  }
  std::string output;
  int code = 0;
  // User errors set code and output and return success, so Change writes back the unchanged state;
  // only real errors skip the write.
  auto st = machine.Change([&](MachineState& state) -> Status {
    MachineVolume* v = state.VolumeAt(letter);
    if (v == nullptr) {
      code = 4;
      output = "Invalid drive: no volume has this letter.\r\n";
      return Ok();
    }
    auto at = state.PartitionOf(v->Id);
    // Host volumes, volumes off any partition, and volumes on offline or read-only disks cannot be
    // formatted.
    if (v->Host || !at || at->first->Offline || at->first->ReadOnly) {
      code = 4;
      output = "Cannot open volume for direct access.\r\n";
      return Ok();
    }
    output = Sprintf("The type of the file system is %s.\r\nThe new file system is %s.\r\nQuickFormatting %d MB\r\n"
                     "Creating file system structures.\r\nFormat complete.\r\n",
                     v->FileSystem.empty() ? "RAW" : v->FileSystem, fileSystem, at->second->Length / kMiB);
    v->FileSystem = fileSystem;
    v->Label = label;
    // A failure to clear the folder fails the Change, so the new file system and label are not
    // saved.
    return machine.ClearFiles(*v);
  });
  if (!st) return {4, "Format failed: " + st.error().Message() + "\r\n"};
  return {code, output};
}

ToolRun RunDiskpart(DiskMachine& machine, const std::string& script) {
  std::optional<int> disk;
  std::string letter;
  std::string output;
  int code = 0;
  auto st = machine.Change([&](MachineState& state) -> Status {
    std::size_t start = 0;
    // The first failing command stops the script. The check start <= size lets a last line with no
    // newline be read, and start then becomes size + 1.
    while (start <= script.size() && code == 0) {
      std::size_t end = script.find('\n', start);
      if (end == std::string::npos) end = script.size();
      // Lines are lower-cased, which is why the volume letter is upper-cased again below.
      const std::string line = text::ToLowerAscii(text::TrimSpace(std::string_view(script).substr(start, end - start)));
      start = end + 1;
      if (line.empty()) continue;
      if (line.starts_with("select disk ")) {
        int n = -1;
        // 12 is the length of "select disk ".
        const std::string number = line.substr(12);
        const auto read = std::from_chars(number.data(), number.data() + number.size(), n);
        // A malformed number or a disk not in the state sets code 2, which ends the script.
        if (read.ec != std::errc() || read.ptr != number.data() + number.size() || state.FindDisk(n) == nullptr) {
          code = 2;
          output += "The disk you specified is not valid.\r\n";
        } else {
          disk = n;
          output += Sprintf("Disk %d is now the selected disk.\r\n\r\n", n);
        }
      } else if (line.starts_with("select volume ")) {
        // 14 is the length of "select volume "; any text a volume holds as a letter is accepted.
        const std::string l = text::ToUpperAscii(line.substr(14));
        if (state.VolumeAt(l) == nullptr) {
          code = 2;
          output += "The volume you specified is not valid.\r\n";
        } else {
          letter = l;
          output += Sprintf("Volume %s is the selected volume.\r\n\r\n", l);
        }
      } else if (line == "extend") {
        MachineVolume* v = letter.empty() ? nullptr : state.VolumeAt(letter);
        auto at = v == nullptr ? std::nullopt : state.PartitionOf(v->Id);
        // Extend needs a selected disk and a selected volume whose partition lies on that disk.
        if (!disk || !at || at->first->Number != *disk) {
          code = 2;
          output += "There is no volume selected on the selected disk.\r\n";
          continue;
        }
        MachineDisk& d = *at->first;
        MachinePartition& p = *at->second;
        // The limit is the start of the nearest later partition, or the end of the usable region.
        uint64_t limit = UsableEnd(d);
        for (const auto& q : d.Partitions)
          if (q.Offset > p.Offset) limit = std::min(limit, q.Offset);
        if (auto writable = Writable(d); !writable) {
          code = 2;
          output += "Virtual Disk Service error:\r\n" + writable.error().Message() + "\r\n";
          continue;
        }
        const uint64_t free = limit - (p.Offset + p.Length);
        // A partition ending at 100 MiB with the next one at 100.5 MiB has only 0.5 MiB free and
        // is refused.
        if (free < kMiB) {
          code = 2;
          output += "There is not enough usable space for this operation.\r\n";
          continue;
        }
        // The partition grows to the limit; its volume id, letters and files are unchanged.
        p.Length += free;
        output += "DiskPart successfully extended the volume.\r\n";
      } else {
        // Unknown commands set code 1 and stop the script.
        code = 1;
        output += "The arguments specified for this command are not valid: " + line + "\r\n";
      }
    }
    return Ok();
  });
  // Only a failure of the state file read, write or change reaches this path.
  if (!st) return {2, "DiskPart failed: " + st.error().Message() + "\r\n"};
  return {code, output};
}

// Lists, in disk-number order, only disks that have an NVMe volume id, each block followed by a
// blank line; with no such disk the result is empty.
std::string KelbNvmeIdOutput(const MachineState& state) {
  std::vector<MachineDisk> disks = state.Disks;
  std::sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) { return a.Number < b.Number; });
  std::string out;
  for (const auto& d : disks) {
    if (d.NvmeVolumeId.empty()) continue;
    out += Sprintf("Disk Number: %d\r\nVolume ID: %s\r\nDevice Name: %s\r\n\r\n", d.Number, d.NvmeVolumeId,
                   d.NvmeDeviceName);
  }
  return out;
}

}  // namespace morvath::testing
