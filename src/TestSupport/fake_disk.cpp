#include "TestSupport/fake_disk.h"

#include <algorithm>

#include "Common/syserror/syserror.h"
#include "Common/text/utf.h"
#include "Types/format.h"

namespace morvath::testing {

namespace {
std::string Narrow(const std::u16string& s) { return morvath::common::text::Utf16ToUtf8Lossy(s); }
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kNotFound = 2;
}  // namespace

void FakeDeviceIo::SetOutput(uint32_t code, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  outputs_[code] = std::move(bytes);
}
void FakeDeviceIo::SetOutputNeedingRoom(uint32_t code, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  outputs_[code] = std::move(bytes);
  needsRoom_[code] = true;
}
void FakeDeviceIo::SetVolumeName(const std::string& mountPoint, std::string volumeName) {
  std::lock_guard lock(mu_);
  volumeNames_[mountPoint] = std::move(volumeName);
}
void FakeDeviceIo::FailControl(uint32_t code, Error err) {
  std::lock_guard lock(mu_);
  controlErrors_.insert_or_assign(code, std::move(err));
}
void FakeDeviceIo::FailOpen(MaybeError err) {
  std::lock_guard lock(mu_);
  openError_ = std::move(err);
}
void FakeDeviceIo::SetDiskBytes(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  diskBytes_ = std::move(bytes);
}
void FakeDeviceIo::FailRead(MaybeError err) {
  std::lock_guard lock(mu_);
  readError_ = std::move(err);
}
void FakeDeviceIo::FailVolumeCalls(MaybeError err) {
  std::lock_guard lock(mu_);
  volumeError_ = std::move(err);
}
std::vector<FakeDeviceIo::OpenCall> FakeDeviceIo::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}
std::vector<FakeDeviceIo::ControlCall> FakeDeviceIo::Controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}
std::vector<uint8_t> FakeDeviceIo::LastInput(uint32_t code) const {
  std::lock_guard lock(mu_);
  for (auto it = controls_.rbegin(); it != controls_.rend(); ++it)
    if (it->code == code) return it->in;
  return {};
}
int FakeDeviceIo::CloseCalls() const {
  std::lock_guard lock(mu_);
  return closes_;
}
int FakeDeviceIo::OpenHandles() const {
  std::lock_guard lock(mu_);
  return openHandles_;
}
std::vector<std::string> FakeDeviceIo::VolumeCalls() const {
  std::lock_guard lock(mu_);
  return volumeCalls_;
}

Result<types::OwnedHandle> FakeDeviceIo::Open(const std::u16string& path, uint32_t access, uint32_t share) {
  std::lock_guard lock(mu_);
  opens_.push_back({Narrow(path), access, share});
  if (openError_) return Fail(*openError_);
  ++openHandles_;
  return types::OwnedHandle(reinterpret_cast<morvath::sys::disk::DeviceHandle>(next_++), [this](morvath::sys::disk::DeviceHandle) -> Status {
    std::lock_guard closing(mu_);
    ++closes_;
    --openHandles_;
    return Ok();
  });
}

Status FakeDeviceIo::Control(morvath::sys::disk::DeviceHandle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  controls_.push_back({reinterpret_cast<uintptr_t>(h), code, std::vector<uint8_t>(in.begin(), in.end()), out.size()});
  if (auto it = controlErrors_.find(code); it != controlErrors_.end()) return Fail(it->second);
  if (auto it = outputs_.find(code); it != outputs_.end()) {
    if (needsRoom_[code] && out.size() < it->second.size())
      return Fail(morvath::common::syserror::StandardError(kInsufficientBuffer));
    const std::size_t n = std::min(out.size(), it->second.size());
    std::copy_n(it->second.begin(), n, out.begin());
  }
  return Ok();
}

Result<std::size_t> FakeDeviceIo::Read(morvath::sys::disk::DeviceHandle, std::span<uint8_t> buffer) {
  std::lock_guard lock(mu_);
  if (readError_) return Fail(*readError_);
  const std::size_t n = std::min(buffer.size(), diskBytes_.size());
  std::copy_n(diskBytes_.begin(), n, buffer.begin());
  return n;
}

Status FakeDeviceIo::SetVolumeMountPoint(const std::u16string& mountPoint, const std::u16string& volumeName) {
  std::lock_guard lock(mu_);
  volumeCalls_.push_back("SetVolumeMountPoint(" + Narrow(mountPoint) + ", " + Narrow(volumeName) + ")");
  if (volumeError_) return Fail(*volumeError_);
  return Ok();
}

Status FakeDeviceIo::DeleteVolumeMountPoint(const std::u16string& mountPoint) {
  std::lock_guard lock(mu_);
  volumeCalls_.push_back("DeleteVolumeMountPoint(" + Narrow(mountPoint) + ")");
  if (volumeError_) return Fail(*volumeError_);
  return Ok();
}

Status FakeDeviceIo::SetVolumeLabel(const std::u16string& rootPath, const std::u16string& label) {
  std::lock_guard lock(mu_);
  volumeCalls_.push_back("SetVolumeLabel(" + Narrow(rootPath) + ", " + Narrow(label) + ")");
  if (volumeError_) return Fail(*volumeError_);
  return Ok();
}

Result<std::u16string> FakeDeviceIo::GetVolumeNameForVolumeMountPoint(const std::u16string& mountPoint) {
  std::lock_guard lock(mu_);
  volumeCalls_.push_back("GetVolumeNameForVolumeMountPoint(" + Narrow(mountPoint) + ")");
  if (volumeError_) return Fail(*volumeError_);
  auto it = volumeNames_.find(Narrow(mountPoint));
  if (it == volumeNames_.end()) return Fail(morvath::common::syserror::StandardError(kNotFound));
  return morvath::common::text::Utf8ToUtf16Lossy(it->second);
}

// ---- FakeDiskManager ----

std::vector<std::string> FakeDiskManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
void FakeDiskManager::FailOn(const std::string& op, Error err) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(op, std::move(err));
}
void FakeDiskManager::SetRawBytes(const std::string& diskPath, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  rawBytes_[diskPath] = std::move(bytes);
}
void FakeDiskManager::SetPartitionInfo(const std::string& diskPath, morvath::sys::disk::PartitionInfo info) {
  std::lock_guard lock(mu_);
  partitionInfo_[diskPath] = info;
}
void FakeDiskManager::SetFreeSpace(const std::string& diskPath, uint64_t bytes) {
  std::lock_guard lock(mu_);
  freeSpace_[diskPath] = bytes;
}
void FakeDiskManager::SetGptPartitionType(const std::string& diskPath, int entryNumber, morvath::sys::disk::PartitionType type) {
  std::lock_guard lock(mu_);
  gptTypes_[{diskPath, entryNumber}] = std::move(type);
}

MaybeError FakeDiskManager::Record(const std::string& op, const std::string& args) {
  std::lock_guard lock(mu_);
  calls_.push_back(op + "(" + args + ")");
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

Status FakeDiskManager::DeleteVolumeMountPoint(const std::string& mountPoint) {
  if (auto e = Record("DeleteVolumeMountPoint", mountPoint)) return Fail(*e);
  return Ok();
}

Result<uint64_t> FakeDiskManager::GetDiskFreeSpace(const std::string& diskPath) {
  if (auto e = Record("GetDiskFreeSpace", diskPath)) return Fail(*e);
  std::lock_guard lock(mu_);
  auto it = freeSpace_.find(diskPath);
  return it == freeSpace_.end() ? 0 : it->second;
}

Result<morvath::sys::disk::PartitionType> FakeDiskManager::GetGptPartitionType(const std::string& diskPath, int entryNumber) {
  if (auto e = Record("GetGptPartitionType", Sprintf("%s, %d", diskPath, entryNumber))) return Fail(*e);
  std::lock_guard lock(mu_);
  auto it = gptTypes_.find({diskPath, entryNumber});
  return it == gptTypes_.end() ? morvath::sys::disk::PartitionType{} : it->second;
}

void FakeDiskManager::SetVolumeName(const std::string& mountPoint, std::string volumeName) {
  std::lock_guard lock(mu_);
  volumeNames_[mountPoint] = std::move(volumeName);
}

Result<std::string> FakeDiskManager::GetVolumeNameForVolumeMountPoint(const std::string& mountPoint) {
  if (auto e = Record("GetVolumeNameForVolumeMountPoint", mountPoint)) return Fail(*e);
  std::lock_guard lock(mu_);
  auto it = volumeNames_.find(mountPoint);
  if (it == volumeNames_.end()) return Fail(morvath::common::syserror::StandardError(kNotFound));
  return it->second;
}

Result<morvath::sys::disk::PartitionInfo> FakeDiskManager::GetPartitionInfo(const std::string& diskPath) {
  if (auto e = Record("GetPartitionInfo", diskPath)) return Fail(*e);
  std::lock_guard lock(mu_);
  auto it = partitionInfo_.find(diskPath);
  return it == partitionInfo_.end() ? morvath::sys::disk::PartitionInfo{} : it->second;
}

Status FakeDiskManager::InitializeDisk(const std::string& diskPath, const morvath::sys::disk::Partition& style) {
  if (auto e = Record("InitializeDisk", diskPath + ", " + style)) return Fail(*e);
  return Ok();
}

Status FakeDiskManager::PartitionDriveGpt(const std::string& diskPath) {
  if (auto e = Record("PartitionDriveGpt", diskPath)) return Fail(*e);
  return Ok();
}

Status FakeDiskManager::PartitionDriveMbr(const std::string& diskPath) {
  if (auto e = Record("PartitionDriveMbr", diskPath)) return Fail(*e);
  return Ok();
}

Result<std::vector<uint8_t>> FakeDiskManager::ReadRawBytes(const std::string& diskPath, std::size_t n) {
  if (auto e = Record("ReadRawBytes", Sprintf("%s, %d", diskPath, n))) return Fail(*e);
  std::lock_guard lock(mu_);
  // A disk without bytes of its own reads as blank; one with fewer than n
  // gives a short read.
  auto it = rawBytes_.find(diskPath);
  if (it == rawBytes_.end()) return std::vector<uint8_t>(n, 0);
  return std::vector<uint8_t>(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(std::min(n, it->second.size())));
}

Status FakeDiskManager::SetDiskAttributes(const std::string& diskPath, morvath::sys::disk::AttributeMask mask, bool set,
                                          bool persist) {
  if (auto e = Record("SetDiskAttributes", Sprintf("%s, %d, %t, %t", diskPath, mask, set, persist))) return Fail(*e);
  return Ok();
}

Status FakeDiskManager::SetVolumeLabel(const std::string& rootPath, const std::string& label) {
  if (auto e = Record("SetVolumeLabel", rootPath + ", " + label)) return Fail(*e);
  return Ok();
}

Status FakeDiskManager::SetVolumeMountPoint(const std::string& mountPoint, const std::string& volumeName) {
  if (auto e = Record("SetVolumeMountPoint", mountPoint + ", " + volumeName)) return Fail(*e);
  return Ok();
}

}  // namespace morvath::testing
