/*
 * Packs and unpacks the extended drive layout, the drive geometry and fixed request buffers as
 * little-endian values at fixed offsets. A layout is a 48-byte header, with style and count at 0
 * and 4 and a 40-byte style part at 8, followed by 144-byte entries whose common fields come first
 * and whose style part starts at offset 32. Readers and writers both switch on the style field, so
 * each writer has a matching reader, and writers leave every byte outside the chosen style's
 * fields zero.
 */
#include "Sys/disk/layout.h"

#include <algorithm>

#include "Common/binary/databytes.h"
#include "Types/format.h"

namespace morvath::sys::disk::layout {

using morvath::common::binary::GetU32;
using morvath::common::binary::GetU64;
using morvath::common::binary::PutU32;
using morvath::common::binary::PutU64;

namespace {

// Entry i starts after the header; entry 2 is at 48 + 144 × 2 = 336.
constexpr std::size_t EntryOffset(std::size_t i) { return kHeaderSize + kEntrySize * i; }

void PutGuid(std::span<uint8_t> b, std::size_t off, const morvath::common::binary::Guid& g) {
  const auto bytes = morvath::common::binary::GuidBytes(g);
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}

}  // namespace

// Styles other than MBR and GPT leave the header's style fields at their defaults.
Header ReadHeader(std::span<const uint8_t, kDriveLayoutSize> b) {
  Header h;
  h.PartitionStyle = GetU32(b, 0);
  h.PartitionCount = GetU32(b, 4);
  if (h.PartitionStyle == kStyleMbr) {
    h.MbrSignature = GetU32(b, 8);
  } else if (h.PartitionStyle == kStyleGpt) {
    h.Gpt.DiskId = morvath::common::binary::GuidFromBytes(b.data() + 8);
    h.Gpt.StartingUsableOffset = GetU64(b, 24);
    h.Gpt.UsableLength = GetU64(b, 32);
    h.Gpt.MaxPartitionCount = GetU32(b, 40);
  }
  return h;
}

void WriteHeader(std::span<uint8_t, kDriveLayoutSize> b, const Header& h) {
  PutU32(b, 0, h.PartitionStyle);
  PutU32(b, 4, h.PartitionCount);
  // Clearing the style part first means switching styles leaves no bytes of the old one behind.
  std::fill(b.begin() + 8, b.begin() + kHeaderSize, 0);
  if (h.PartitionStyle == kStyleMbr) {
    PutU32(b, 8, h.MbrSignature);
  } else if (h.PartitionStyle == kStyleGpt) {
    PutGuid(b, 8, h.Gpt.DiskId);
    PutU64(b, 24, h.Gpt.StartingUsableOffset);
    PutU64(b, 32, h.Gpt.UsableLength);
    PutU32(b, 40, h.Gpt.MaxPartitionCount);
  }
}

// Copied unparsed, so the 4 bytes after the GPT fields survive a rewrite too.
std::array<uint8_t, 40> HeaderStylePart(std::span<const uint8_t, kDriveLayoutSize> b) {
  std::array<uint8_t, 40> part{};
  std::copy(b.begin() + 8, b.begin() + kHeaderSize, part.begin());
  return part;
}

Entry ReadEntry(std::span<const uint8_t, kDriveLayoutSize> b, std::size_t i) {
  return ReadEntryAt(std::span<const uint8_t>(b), i);
}

Result<std::size_t> CountUsedEntries(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize)
    return Fail(Errorf("the drive layout has %d bytes, less than its %d-byte header", b.size(), kHeaderSize));
  const uint32_t style = GetU32(b, 0);
  const std::size_t count = GetU32(b, 4);
  // held counts only whole entries: a 624-byte buffer holds (624 − 48) / 144 = 4.
  const std::size_t held = (b.size() - kHeaderSize) / kEntrySize;
  if (count > held)
    return Fail(Errorf("the drive layout counts %d partition entries but holds %d", count, held));
  // Other styles have no type field to test, so every counted entry counts as used.
  if (style != kStyleMbr && style != kStyleGpt) return count;
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The type sits at offset 32 of an entry in both styles: one byte for
    // MBR, a 16-byte GUID for GPT. The header's style decides, not the entry's.
    const auto type = b.subspan(EntryOffset(i) + 32, style == kStyleMbr ? 1 : 16);
    if (std::any_of(type.begin(), type.end(), [](uint8_t x) { return x != 0; })) ++used;
  }
  return used;
}

Entry ReadEntryAt(std::span<const uint8_t> b, std::size_t i) {
  const auto e = b.subspan(EntryOffset(i), kEntrySize);
  Entry out;
  out.PartitionStyle = GetU32(e, 0);
  out.StartingOffset = GetU64(e, 8);
  out.PartitionLength = GetU64(e, 16);
  out.PartitionNumber = GetU32(e, 24);
  out.RewritePartition = GetU32(e, 28);
  if (out.PartitionStyle == kStyleMbr) {
    out.MbrPartitionType = e[32];
    out.BootIndicator = e[33] != 0;
    out.RecognizedPartition = e[34] != 0;
    out.HiddenSectors = GetU32(e, 36);
  } else if (out.PartitionStyle == kStyleGpt) {
    out.GptPartitionType = morvath::common::binary::GuidFromBytes(e.data() + 32);
    out.GptPartitionId = morvath::common::binary::GuidFromBytes(e.data() + 48);
    out.Attributes = GetU64(e, 64);
    // The name stops at the first zero unit or after 36 units, which fill bytes 72 to 143, the
    // entry's end.
    for (std::size_t k = 0; k < kGptNameUnits; ++k) {
      const auto unit = static_cast<char16_t>(morvath::common::binary::GetU16(e, 72 + 2 * k));
      if (unit == 0) break;
      out.Name.push_back(unit);
    }
  }
  return out;
}

void WriteEntry(std::span<uint8_t, kDriveLayoutSize> b, std::size_t i, const Entry& in) {
  const auto e = b.subspan(EntryOffset(i), kEntrySize);
  // Zeroing the whole entry first leaves the other style's fields and any unused name units zero.
  std::fill(e.begin(), e.end(), 0);
  PutU32(e, 0, in.PartitionStyle);
  PutU64(e, 8, in.StartingOffset);
  PutU64(e, 16, in.PartitionLength);
  PutU32(e, 24, in.PartitionNumber);
  PutU32(e, 28, in.RewritePartition);
  if (in.PartitionStyle == kStyleMbr) {
    e[32] = in.MbrPartitionType;
    e[33] = in.BootIndicator ? 1 : 0;
    e[34] = in.RecognizedPartition ? 1 : 0;
    PutU32(e, 36, in.HiddenSectors);
  } else if (in.PartitionStyle == kStyleGpt) {
    PutGuid(e, 32, in.GptPartitionType);
    PutGuid(e, 48, in.GptPartitionId);
    PutU64(e, 64, in.Attributes);
    // Names longer than 36 units are cut to 36; a shorter one ends at the zeros the fill left,
    // with no terminator written.
    for (std::size_t k = 0; k < in.Name.size() && k < kGptNameUnits; ++k)
      morvath::common::binary::PutU16(e, 72 + 2 * k, static_cast<uint16_t>(in.Name[k]));
  }
}

// Cylinders sit at 0, media type at 8, the three per-unit counts at 12 to 20 and the disk size at
// 24 of the 40-byte buffer.
Geometry ReadGeometry(std::span<const uint8_t, kGeometrySize> b) {
  Geometry g;
  g.Cylinders = GetU64(b, 0);
  g.MediaType = GetU32(b, 8);
  g.TracksPerCylinder = GetU32(b, 12);
  g.SectorsPerTrack = GetU32(b, 16);
  g.BytesPerSector = GetU32(b, 20);
  g.DiskSize = GetU64(b, 24);
  return g;
}

}  // namespace morvath::sys::disk::layout
