// The byte buffers of the disk device-control requests: built and read here,
// without Windows headers, so fixtures test them on every platform.
// All numbers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "Common/binary/guid.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::sys::disk::layout {

// Extended drive layout: a 48-byte header and room for four 144-byte entries.
inline constexpr std::size_t kDriveLayoutSize = 624;
inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kEntrySize = 144;
inline constexpr std::size_t kEntryCount = 4;
inline constexpr std::size_t kGeometrySize = 40;
inline constexpr std::size_t kCreateDiskSize = 24;
inline constexpr std::size_t kSetDiskAttributesSize = 40;
inline constexpr std::size_t kGptNameUnits = 36;

inline constexpr uint32_t kStyleMbr = 0;
inline constexpr uint32_t kStyleGpt = 1;
inline constexpr uint32_t kStyleRaw = 2;

using DriveLayout = std::array<uint8_t, kDriveLayoutSize>;

// The GPT part of the header (40 bytes at offset 8).
struct GptHeader {
  morvath::common::binary::Guid DiskId;
  uint64_t StartingUsableOffset = 0;
  uint64_t UsableLength = 0;
  uint32_t MaxPartitionCount = 0;
};

struct Header {
  uint32_t PartitionStyle = 0;
  uint32_t PartitionCount = 0;
  uint32_t MbrSignature = 0;  // when MBR
  GptHeader Gpt;              // when GPT
};

// One partition entry; the style decides which part is read or written.
struct Entry {
  uint32_t PartitionStyle = 0;
  uint64_t StartingOffset = 0;
  uint64_t PartitionLength = 0;
  uint32_t PartitionNumber = 0;
  uint32_t RewritePartition = 0;
  // MBR part
  uint8_t MbrPartitionType = 0;
  bool BootIndicator = false;
  bool RecognizedPartition = false;
  uint32_t HiddenSectors = 0;
  // GPT part
  morvath::common::binary::Guid GptPartitionType;
  morvath::common::binary::Guid GptPartitionId;
  uint64_t Attributes = 0;
  std::u16string Name;  // at most 36 units
};

Header ReadHeader(std::span<const uint8_t, kDriveLayoutSize> b);
// Writes the style, the count and the style part (the rest of the 40 bytes zero).
void WriteHeader(std::span<uint8_t, kDriveLayoutSize> b, const Header& h);
// The raw 40 bytes of the header's style part.
std::array<uint8_t, 40> HeaderStylePart(std::span<const uint8_t, kDriveLayoutSize> b);
// Entries 0 to 3.
Entry ReadEntry(std::span<const uint8_t, kDriveLayoutSize> b, std::size_t i);
// Entry i of a layout buffer of any size (one grown for more than four entries).
Entry ReadEntryAt(std::span<const uint8_t> b, std::size_t i);
// The buffer size that holds `entries` entries.
constexpr std::size_t LayoutSizeFor(std::size_t entries) { return kHeaderSize + kEntrySize * entries; }
// The entries of a layout that describe a partition (an MBR type other than
// 0, a GPT type GUID other than zero); under any other style every counted
// entry. Only entries the buffer holds are read: a header that counts more,
// or a buffer shorter than a header, is an error, since nothing unread may
// pass for empty.
Result<std::size_t> CountUsedEntries(std::span<const uint8_t> b);
void WriteEntry(std::span<uint8_t, kDriveLayoutSize> b, std::size_t i, const Entry& e);

struct Geometry {
  uint64_t Cylinders = 0;
  uint32_t MediaType = 0;
  uint32_t TracksPerCylinder = 0;
  uint32_t SectorsPerTrack = 0;
  uint32_t BytesPerSector = 0;
  uint64_t DiskSize = 0;
};
Geometry ReadGeometry(std::span<const uint8_t, kGeometrySize> b);

// The create-disk request: the style, then a style part left zero.
struct CreateDisk {
  uint32_t PartitionStyle = 0;
  std::array<uint8_t, 20> StylePart{};
  static constexpr auto Fields() {
    return std::tuple{Field{"PartitionStyle", "", &CreateDisk::PartitionStyle},
                      Field{"StylePart", "", &CreateDisk::StylePart}};
  }
};

struct SetDiskAttributes {
  uint32_t Version = kSetDiskAttributesSize;
  uint8_t Persist = 0;
  std::array<uint8_t, 3> Reserved1{};
  uint64_t Attributes = 0;
  uint64_t AttributesMask = 0;
  std::array<uint8_t, 16> Reserved2{};
  static constexpr auto Fields() {
    using T = SetDiskAttributes;
    return std::tuple{Field{"Version", "", &T::Version}, Field{"Persist", "", &T::Persist},
                      Field{"Reserved1", "", &T::Reserved1}, Field{"Attributes", "", &T::Attributes},
                      Field{"AttributesMask", "", &T::AttributesMask}, Field{"Reserved2", "", &T::Reserved2}};
  }
};

}  // namespace morvath::sys::disk::layout
