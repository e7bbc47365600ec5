/*
 * Carries out disk and volume operations by building or parsing layout buffers and passing them
 * through an injected device interface. Each disk operation opens the drive through Open, which
 * rejects paths holding a zero character and wraps open failures in the caller's message, then
 * issues control requests on that handle. The two partitioning methods read the current layout,
 * build a new buffer from part of it and write it through WriteLayout, which follows the write
 * with a properties update. Volume calls only convert their text to UTF-16 and forward it.
 */
#include <algorithm>

#include "Common/binary/databytes.h"
#include "Common/process/stop.h"
#include "Common/text/utf.h"
#include "Sys/disk/layout.h"
#include "Sys/disk/manager.h"
#include "Types/format.h"

namespace morvath::sys::disk {

namespace {

constexpr uint64_t kMbrGap = 2097152;              // 2 MiB before the one MBR partition
constexpr uint64_t kReservedStart = 17408;         // 0x4400
// 17408 + 16759808 = 16777216, so the reserved partition ends at 16 MiB and a 2 MiB gap lies
// before the data partition at 18 MiB.
constexpr uint64_t kReservedLength = 16759808;     // ends at exactly 16 MiB
constexpr uint64_t kBasicDataStart = 18874368;     // 18 MiB
constexpr std::string_view kReservedType = "e3c9e316-0b5c-4db8-817d-f92df00215ae";
constexpr std::string_view kBasicDataType = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
constexpr uint8_t kMbrTypeNtfs = 7;
// Checked against the error's system code in GetPartitionInfo to tell a too-small buffer from a
// real failure.
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorMoreData = 234;
// Far beyond any real table (GPT holds 128 entries by default).
constexpr std::size_t kMaxLayoutEntries = 4096;

// UTF-16 for the system calls; a zero character would cut the path short.
Result<std::u16string> SystemText(const std::string& s) {
  if (s.find('\0') != std::string::npos) return Fail(Errorf("invalid argument: %q contains a zero character", s));
  return morvath::common::text::Utf8ToUtf16(s);
}

// An open disk, closed on every path out of the operation.
using OpenDisk = types::OwnedHandle;

// failFormat takes the open error through its one %w verb; the text check fails with its own
// message instead.
Result<OpenDisk> Open(DeviceIo& io, const std::string& path, uint32_t access, uint32_t share,
                      std::string_view failFormat) {
  auto wide = SystemText(path);
  if (!wide) return Fail(wide.error());
  auto h = io.Open(*wide, access, share);
  if (!h) return Fail(Errorf(failFormat, h.error()));
  return std::move(*h);
}

// Zero-filling first keeps stale bytes out of the fixed 624-byte buffer past what the device
// writes.
Status ReadLayout(DeviceIo& io, const OpenDisk& disk, morvath::sys::disk::layout::DriveLayout& out) {
  out.fill(0);
  if (auto s = io.Control(disk.get(), GetControlCode(kGetDriveLayoutEx), {}, out); !s)
    return Fail(Errorf("Error getting drive layout: %w", s.error()));
  return Ok();
}

Result<morvath::sys::disk::layout::Geometry> ReadGeometry(DeviceIo& io, const OpenDisk& disk) {
  std::array<uint8_t, morvath::sys::disk::layout::kGeometrySize> buf{};
  if (auto s = io.Control(disk.get(), GetControlCode(kGetDriveGeometryEx), {}, buf); !s)
    return Fail(Errorf("Error getting drive geometry: %w", s.error()));
  return morvath::sys::disk::layout::ReadGeometry(buf);
}

// The properties update after the write asks the system to refresh its view of the disk; each step
// fails with its own message.
Status WriteLayout(DeviceIo& io, const OpenDisk& disk, const morvath::sys::disk::layout::DriveLayout& buf) {
  if (auto s = io.Control(disk.get(), GetControlCode(kSetDriveLayoutEx), buf, {}); !s)
    return Fail(Errorf("Error setting drive layout: %w", s.error()));
  if (auto s = io.Control(disk.get(), GetControlCode(kUpdateProperties), {}, {}); !s)
    return Fail(Errorf("Error updating disk properties: %w", s.error()));
  return Ok();
}

}  // namespace

// An unmapped kind panics instead of returning an error.
uint32_t GetControlCode(ControlCode kind) {
  switch (kind) {
    case kGetLengthInfo: return kIoctlDiskGetLengthInfo;
    case kCreateDisk: return kIoctlDiskCreateDisk;
    case kSetDriveLayoutEx: return kIoctlDiskSetDriveLayoutEx;
    case kGetDriveLayoutEx: return kIoctlDiskGetDriveLayoutEx;
    case kUpdateProperties: return kIoctlDiskUpdateProperties;
    case kGetDriveGeometryEx: return kIoctlDiskGetDriveGeometryEx;
    case kSetDiskAttributes: return kIoctlDiskSetDiskAttributes;
    case kVolumeOnline: return kIoctlVolumeOnline;
    default: morvath::common::process::Panic(Sprintf("Un-Mapped Control Code %d", kind));
  }
}

Management::Management() : Management(NewSystemDeviceIo()) {}

Management::Management(std::shared_ptr<DeviceIo> io) : io_(std::move(io)) {}

Status Management::DeleteVolumeMountPoint(const std::string& mountPoint) {
  auto mp = SystemText(mountPoint);
  if (!mp) return Fail(mp.error());
  return io_->DeleteVolumeMountPoint(*mp);
}

// Free space is the disk size less the lengths of the first four entries and the starting offset
// of partition number 1: a 1000-byte disk with partition 1 at offset 10 spanning 600 bytes gives
// 1000 − 610 = 390.
Result<uint64_t> Management::GetDiskFreeSpace(const std::string& diskPath) {
  auto disk = Open(*io_, diskPath, 0, kShareAll, "Error creating disk handle: %w");
  if (!disk) return Fail(disk.error());
  auto geometry = ReadGeometry(*io_, *disk);
  if (!geometry) return Fail(geometry.error());
  morvath::sys::disk::layout::DriveLayout buf{};
  if (auto s = ReadLayout(*io_, *disk, buf); !s) return Fail(s.error());

  // A layout that claims more than the disk holds, even more than 64 bits
  // count, leaves no free space rather than a wrapped-around figure.
  uint64_t used = 0;
  // Saturating add: a sum that would pass UINT64_MAX stays at UINT64_MAX.
  const auto add = [&used](uint64_t n) { used = n > UINT64_MAX - used ? UINT64_MAX : used + n; };
  for (std::size_t i = 0; i < morvath::sys::disk::layout::kEntryCount; ++i) {
    const auto e = morvath::sys::disk::layout::ReadEntry(buf, i);
    add(e.PartitionLength);
    if (e.PartitionNumber == 1) add(e.StartingOffset);
  }
  return used >= geometry->DiskSize ? 0 : geometry->DiskSize - used;
}

// Entry numbers are 1-based and limited to the four entries of the fixed buffer.
Result<PartitionType> Management::GetGptPartitionType(const std::string& diskPath, int entryNumber) {
  if (entryNumber < 1 || entryNumber > static_cast<int>(morvath::sys::disk::layout::kEntryCount))
    return Fail(Errorf("partition entry number %d is outside 1 to %d", entryNumber, morvath::sys::disk::layout::kEntryCount));
  auto disk = Open(*io_, diskPath, kGenericReadWrite, kShareAll, "Error creating disk handle: %w");
  if (!disk) return Fail(disk.error());
  morvath::sys::disk::layout::DriveLayout buf{};
  if (auto s = ReadLayout(*io_, *disk, buf); !s) return Fail(s.error());
  // The type GUID of entry n lies at 48 + 144 × (n − 1) + 32 = 144n − 64; entry 1 gives 80, entry
  // 4 gives 512.
  const std::size_t offset = morvath::sys::disk::layout::kEntrySize * static_cast<std::size_t>(entryNumber) - 64;
  return morvath::common::binary::GUIDToString(morvath::common::binary::GuidFromBytes(buf.data() + offset));
}

Result<PartitionInfo> Management::GetPartitionInfo(const std::string& diskPath) {
  auto disk = Open(*io_, diskPath, kGenericReadWrite, kShareAll, "Error creating disk handle: %w");
  if (!disk) return Fail(disk.error());
  // Room for four entries first; a disk with more answers "insufficient
  // buffer", and the buffer grows until the whole table fits.
  std::vector<uint8_t> buf;
  // Sizes grow 4, 8, 16 and on; at 4096 entries a further too-small answer fails instead of
  // doubling, so at most eleven requests are made. Any other error fails at once.
  for (std::size_t entries = morvath::sys::disk::layout::kEntryCount;; entries *= 2) {
    buf.assign(morvath::sys::disk::layout::LayoutSizeFor(entries), 0);
    auto s = io_->Control(disk->get(), GetControlCode(kGetDriveLayoutEx), {}, buf);
    if (s) break;
    const bool tooSmall = s.error().HasCode(kErrorInsufficientBuffer) || s.error().HasCode(kErrorMoreData);
    if (!tooSmall || entries >= kMaxLayoutEntries) return Fail(Errorf("Error getting drive layout: %w", s.error()));
  }
  // A count beyond the entries read is a layout nobody can vouch for, never
  // one without partitions.
  auto used = morvath::sys::disk::layout::CountUsedEntries(buf);
  if (!used) return Fail(Errorf("Error getting drive layout: %w", used.error()));
  PartitionInfo info;
  // Style and count come straight from the header, while Used counts only entries with a nonzero
  // type.
  info.Style = static_cast<int>(morvath::common::binary::GetU32(buf, 0));
  info.Count = static_cast<int>(morvath::common::binary::GetU32(buf, 4));
  info.Used = *used;
  return info;
}

Result<std::string> Management::GetVolumeNameForVolumeMountPoint(const std::string& mountPoint) {
  auto mp = SystemText(mountPoint);
  if (!mp) return Fail(mp.error());
  auto name = io_->GetVolumeNameForVolumeMountPoint(*mp);
  if (!name) return Fail(name.error());
  return morvath::common::text::Utf16ToUtf8Lossy(*name);
}

Status Management::InitializeDisk(const std::string& diskPath, const Partition& style) {
  auto disk = Open(*io_, diskPath, kGenericReadWrite, kShareAll, "Error creating disk handler: %w");
  if (!disk) return Fail(disk.error());
  morvath::sys::disk::layout::CreateDisk request;
  // Styles other than GPT and MBR panic rather than return an error.
  if (style == kGpt) request.PartitionStyle = morvath::sys::disk::layout::kStyleGpt;
  else if (style == kMbr) request.PartitionStyle = morvath::sys::disk::layout::kStyleMbr;
  else morvath::common::process::Panic(Sprintf("Invalid partition style %s", style));
  std::array<uint8_t, morvath::sys::disk::layout::kCreateDiskSize> buf{};
  // The request is written field by field into the 24-byte buffer: the 4-byte style, then the
  // 20-byte style part left zero.
  morvath::common::binary::WriteDataBytes(buf, buf.size(), request);
  if (auto s = io_->Control(disk->get(), GetControlCode(kCreateDisk), buf, {}); !s)
    return Fail(Errorf("Error initializing volume: %w", s.error()));
  return Ok();
}

Status Management::PartitionDriveGpt(const std::string& diskPath) {
  auto disk = Open(*io_, diskPath, kGenericReadWrite, kShareAll, "Error creating disk handle: %w");
  if (!disk) return Fail(disk.error());
  morvath::sys::disk::layout::DriveLayout current{};
  if (auto s = ReadLayout(*io_, *disk, current); !s) return Fail(s.error());
  const auto header = morvath::sys::disk::layout::ReadHeader(current);
  // The usable range must reach past 18 MiB so the data partition gets a nonzero length.
  if (header.Gpt.UsableLength <= kBasicDataStart)
    return Fail(Errorf("usable length %d of the GPT disk leaves no room for a data partition",
                       header.Gpt.UsableLength));

  auto reservedType = morvath::common::binary::GUIDFromString(kReservedType);
  if (!reservedType) return Fail(reservedType.error());
  auto basicDataType = morvath::common::binary::GUIDFromString(kBasicDataType);
  if (!basicDataType) return Fail(basicDataType.error());
  // Each run gives both partitions fresh ids.
  auto reservedId = morvath::common::binary::GenerateGuid();
  if (!reservedId) return Fail(reservedId.error());
  auto dataId = morvath::common::binary::GenerateGuid();
  if (!dataId) return Fail(dataId.error());

  morvath::sys::disk::layout::DriveLayout next{};
  morvath::common::binary::PutU32(next, 0, morvath::sys::disk::layout::kStyleGpt);
  // The new table counts two entries; the other two entry slots stay zero.
  morvath::common::binary::PutU32(next, 4, 2);
  const auto gptPart = morvath::sys::disk::layout::HeaderStylePart(current);  // disk id and usable range stay
  std::copy(gptPart.begin(), gptPart.end(), next.begin() + 8);

  morvath::sys::disk::layout::Entry reserved;
  reserved.PartitionStyle = morvath::sys::disk::layout::kStyleGpt;
  reserved.StartingOffset = kReservedStart;
  reserved.PartitionLength = kReservedLength;
  reserved.PartitionNumber = 1;
  reserved.RewritePartition = 1;
  reserved.GptPartitionType = *reservedType;
  reserved.GptPartitionId = *reservedId;
  morvath::sys::disk::layout::WriteEntry(next, 0, reserved);

  morvath::sys::disk::layout::Entry data;
  data.PartitionStyle = morvath::sys::disk::layout::kStyleGpt;
  data.StartingOffset = kBasicDataStart;
  // A usable length of 1073741824 gives a data partition of 1073741824 − 18874368 = 1054867456
  // bytes.
  data.PartitionLength = header.Gpt.UsableLength - kBasicDataStart;
  data.PartitionNumber = 2;
  data.RewritePartition = 1;
  data.GptPartitionType = *basicDataType;
  data.GptPartitionId = *dataId;
  morvath::sys::disk::layout::WriteEntry(next, 1, data);

  return WriteLayout(*io_, *disk, next);
}

Status Management::PartitionDriveMbr(const std::string& diskPath) {
  auto disk = Open(*io_, diskPath, kGenericReadWrite, kShareAll, "Error creating disk handle: %w");
  if (!disk) return Fail(disk.error());
  morvath::sys::disk::layout::DriveLayout current{};
  if (auto s = ReadLayout(*io_, *disk, current); !s) return Fail(s.error());

  morvath::sys::disk::layout::DriveLayout next{};
  morvath::sys::disk::layout::Header header;
  header.PartitionStyle = morvath::sys::disk::layout::kStyleMbr;
  // The count is four, though only entry 0 is filled; the rest stay zero.
  header.PartitionCount = 4;
  header.MbrSignature = morvath::common::binary::GetU32(current, 8);  // the disk keeps its signature
  morvath::sys::disk::layout::WriteHeader(next, header);

  // Geometry is read after the layout; a failure here returns before anything is written.
  auto geometry = ReadGeometry(*io_, *disk);
  if (!geometry) return Fail(geometry.error());
  // Guards the division below.
  if (geometry->BytesPerSector == 0) return Fail(Error("drive geometry reports a sector size of zero"));
  if (geometry->DiskSize <= kMbrGap)
    return Fail(Errorf("disk of %d bytes is too small for a partition after the %d-byte gap", geometry->DiskSize,
                       kMbrGap));

  morvath::sys::disk::layout::Entry entry;
  entry.PartitionStyle = morvath::sys::disk::layout::kStyleMbr;
  entry.StartingOffset = kMbrGap;
  entry.PartitionLength = geometry->DiskSize - kMbrGap;
  entry.PartitionNumber = 1;
  entry.RewritePartition = 1;
  entry.MbrPartitionType = kMbrTypeNtfs;
  entry.BootIndicator = true;
  entry.RecognizedPartition = true;
  // The gap in sectors: 2097152 / 512 = 4096.
  entry.HiddenSectors = static_cast<uint32_t>(kMbrGap / geometry->BytesPerSector);
  morvath::sys::disk::layout::WriteEntry(next, 0, entry);

  return WriteLayout(*io_, *disk, next);
}

Result<std::vector<uint8_t>> Management::ReadRawBytes(const std::string& diskPath, std::size_t n) {
  // Opens for reading with read sharing only.
  auto disk = Open(*io_, diskPath, kGenericRead, kShareRead, "Error creating handle: %w");
  if (!disk) return Fail(disk.error());
  std::vector<uint8_t> buf(n, 0);
  auto read = io_->Read(disk->get(), buf);
  if (!read) return Fail(Errorf("Error reading file: %w", read.error()));
  // Only what was read: zeros never read must not pass for a blank disk.
  buf.resize(std::min(*read, n));
  return buf;
}

Status Management::SetDiskAttributes(const std::string& diskPath, AttributeMask mask, bool set, bool persist) {
  auto disk = Open(*io_, diskPath, kGenericReadWrite, kShareAll, "Error creating disk handle: %w");
  if (!disk) return Fail(disk.error());
  morvath::sys::disk::layout::SetDiskAttributes request;
  request.Persist = persist ? 1 : 0;
  // Attributes is 1 when set and 0 otherwise, the mask picks which attribute bits the request
  // changes, and persist asks for the change to outlast a restart.
  request.Attributes = set ? 1 : 0;
  request.AttributesMask = mask;
  std::array<uint8_t, morvath::sys::disk::layout::kSetDiskAttributesSize> buf{};
  morvath::common::binary::WriteDataBytes(buf, buf.size(), request);
  if (auto s = io_->Control(disk->get(), GetControlCode(kSetDiskAttributes), buf, {}); !s)
    return Fail(Errorf("Error setting disk attributes: %w", s.error()));
  // As in WriteLayout, a properties update follows the change.
  if (auto s = io_->Control(disk->get(), GetControlCode(kUpdateProperties), {}, {}); !s)
    return Fail(Errorf("Error updating disk properties: %w", s.error()));
  return Ok();
}

Status Management::SetVolumeLabel(const std::string& rootPath, const std::string& label) {
  auto root = SystemText(rootPath);
  if (!root) return Fail(root.error());
  auto text = SystemText(label);
  if (!text) return Fail(text.error());
  return io_->SetVolumeLabel(*root, *text);
}

Status Management::SetVolumeMountPoint(const std::string& mountPoint, const std::string& volumeName) {
  auto mp = SystemText(mountPoint);
  if (!mp) return Fail(mp.error());
  auto volume = SystemText(volumeName);
  if (!volume) return Fail(volume.error());
  return io_->SetVolumeMountPoint(*mp, *volume);
}

}  // namespace morvath::sys::disk
