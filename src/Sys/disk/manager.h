// Raw disk management: the disk operations WMI does not offer, done with
// device-control requests on a handle to the physical drive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Types/error.h"
#include "Types/owned_handle.h"

// windows.h turns these names into macros; a file that includes it first
// still sees the operations under their own names.
#ifdef GetDiskFreeSpace
#undef GetDiskFreeSpace
#endif
#ifdef SetVolumeLabel
#undef SetVolumeLabel
#endif
#ifdef SetVolumeMountPoint
#undef SetVolumeMountPoint
#endif
#ifdef DeleteVolumeMountPoint
#undef DeleteVolumeMountPoint
#endif
#ifdef GetVolumeNameForVolumeMountPoint
#undef GetVolumeNameForVolumeMountPoint
#endif

namespace morvath::sys::disk {

// Partition style: "gpt" or "mbr".
using Partition = std::string;
inline constexpr std::string_view kGpt = "gpt";
inline constexpr std::string_view kMbr = "mbr";
// A GPT partition type GUID in canonical lower-case text.
using PartitionType = std::string;
// Disk attribute bits.
using AttributeMask = uint64_t;
inline constexpr AttributeMask kAttributeOffline = 1;
inline constexpr AttributeMask kAttributeReadOnly = 2;
// A partition's transition state.
using TransitionState = uint16_t;

// The kind of a device-control request.
using ControlCode = uint32_t;
inline constexpr ControlCode kGetLengthInfo = 0;
inline constexpr ControlCode kCreateDisk = 1;
inline constexpr ControlCode kSetDriveLayoutEx = 2;
inline constexpr ControlCode kGetDriveLayoutEx = 3;
inline constexpr ControlCode kUpdateProperties = 4;
inline constexpr ControlCode kGetDriveGeometryEx = 5;
inline constexpr ControlCode kSetDiskAttributes = 6;
inline constexpr ControlCode kVolumeOnline = 8;
// The Windows control code of a kind; an unmapped kind is a programming
// error and stops the process.
uint32_t GetControlCode(ControlCode kind);
inline constexpr uint32_t kIoctlDiskGetLengthInfo = 0x7405C;
inline constexpr uint32_t kIoctlDiskCreateDisk = 0x7C058;
inline constexpr uint32_t kIoctlDiskSetDriveLayoutEx = 0x7C054;
inline constexpr uint32_t kIoctlDiskGetDriveLayoutEx = 0x70050;
inline constexpr uint32_t kIoctlDiskUpdateProperties = 0x70140;
inline constexpr uint32_t kIoctlDiskGetDriveGeometryEx = 0x700A0;
inline constexpr uint32_t kIoctlDiskSetDiskAttributes = 0x7C0F4;
inline constexpr uint32_t kIoctlVolumeOnline = 0x56C008;

// Handle access and sharing of the disk opens.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericReadWrite = 0xC0000000;
inline constexpr uint32_t kShareRead = 1;
inline constexpr uint32_t kShareAll = 7;

inline constexpr int kStyleMbr = 0;
inline constexpr int kStyleGpt = 1;
inline constexpr int kStyleRaw = 2;

struct PartitionInfo {
  int Style = 0;  // 0 MBR, 1 GPT, 2 raw
  int Count = 0;
  // Entries that describe a partition: an MBR entry with a type, a GPT entry
  // with a type GUID. Windows lists MBR disks in groups of four entries, so
  // Count alone does not tell an empty table from a used one.
  std::size_t Used = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status DeleteVolumeMountPoint(const std::string& mountPoint) = 0;
  // Disk size less the partitions' lengths and the first partition's offset.
  virtual Result<uint64_t> GetDiskFreeSpace(const std::string& diskPath) = 0;
  // The type GUID of layout entry n (1 to 4).
  virtual Result<PartitionType> GetGptPartitionType(const std::string& diskPath, int entryNumber) = 0;
  // Reads the whole layout, however many entries it has.
  virtual Result<PartitionInfo> GetPartitionInfo(const std::string& diskPath) = 0;
  // The unique volume path (\\?\Volume{...}\) mounted at a mount point such as "E:\".
  virtual Result<std::string> GetVolumeNameForVolumeMountPoint(const std::string& mountPoint) = 0;
  virtual Status InitializeDisk(const std::string& diskPath, const Partition& style) = 0;
  // A reserved partition ending at 16 MiB and one basic-data partition from 18 MiB.
  virtual Status PartitionDriveGpt(const std::string& diskPath) = 0;
  // One active partition over the whole disk after a 2 MiB gap.
  virtual Status PartitionDriveMbr(const std::string& diskPath) = 0;
  // The bytes of one read of at most n from the start of the disk: fewer
  // when the read returned fewer.
  virtual Result<std::vector<uint8_t>> ReadRawBytes(const std::string& diskPath, std::size_t n) = 0;
  virtual Status SetDiskAttributes(const std::string& diskPath, AttributeMask mask, bool set, bool persist) = 0;
  virtual Status SetVolumeLabel(const std::string& rootPath, const std::string& label) = 0;
  virtual Status SetVolumeMountPoint(const std::string& mountPoint, const std::string& volumeName) = 0;
};

// ---- The Windows side ----

// An open disk's handle as the calls below borrow it.
using DeviceHandle = types::OwnedHandle::Value;

// The system calls the disk manager makes. Production: NewSystemDeviceIo();
// tests: testing::FakeDeviceIo. Errors carry the system's code.
class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // CreateFileW with open-existing, normal attributes and no template; the
  // handle is closed when its owner goes.
  virtual Result<types::OwnedHandle> Open(const std::u16string& path, uint32_t access, uint32_t share) = 0;
  virtual Status Control(DeviceHandle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // One read from the current position (offset 0 after Open); gives the byte count.
  virtual Result<std::size_t> Read(DeviceHandle h, std::span<uint8_t> buffer) = 0;
  virtual Status SetVolumeMountPoint(const std::u16string& mountPoint, const std::u16string& volumeName) = 0;
  virtual Status DeleteVolumeMountPoint(const std::u16string& mountPoint) = 0;
  virtual Result<std::u16string> GetVolumeNameForVolumeMountPoint(const std::u16string& mountPoint) = 0;
  virtual Status SetVolumeLabel(const std::u16string& rootPath, const std::u16string& label) = 0;
};

// CreateFileW bound from the kernel library under SystemRoot on Windows;
// elsewhere every call fails.
std::shared_ptr<DeviceIo> NewSystemDeviceIo();

class Management : public Manager {
 public:
  Management();
  explicit Management(std::shared_ptr<DeviceIo> io);

  Status DeleteVolumeMountPoint(const std::string& mountPoint) override;
  Result<uint64_t> GetDiskFreeSpace(const std::string& diskPath) override;
  Result<PartitionType> GetGptPartitionType(const std::string& diskPath, int entryNumber) override;
  Result<PartitionInfo> GetPartitionInfo(const std::string& diskPath) override;
  Result<std::string> GetVolumeNameForVolumeMountPoint(const std::string& mountPoint) override;
  Status InitializeDisk(const std::string& diskPath, const Partition& style) override;
  Status PartitionDriveGpt(const std::string& diskPath) override;
  Status PartitionDriveMbr(const std::string& diskPath) override;
  Result<std::vector<uint8_t>> ReadRawBytes(const std::string& diskPath, std::size_t n) override;
  Status SetDiskAttributes(const std::string& diskPath, AttributeMask mask, bool set, bool persist) override;
  Status SetVolumeLabel(const std::string& rootPath, const std::string& label) override;
  Status SetVolumeMountPoint(const std::string& mountPoint, const std::string& volumeName) override;

 private:
  std::shared_ptr<DeviceIo> io_;
};

}  // namespace morvath::sys::disk
