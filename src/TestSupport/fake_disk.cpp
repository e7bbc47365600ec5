#include "TestSupport/fake_disk.h"

#include <algorithm>

#include "Common/syserror/syserror.h"
#include "Common/text/join.h"
#include "Common/text/utf.h"
#include "Types/format.h"

namespace morvath::testing {

namespace {
// The UTF-8 form used both for recorded arguments and as the key into volumeNames_.
std::string Narrow(const std::u16string& s) { return morvath::common::text::Utf16ToUtf8Lossy(s); }
// System error code that Control returns when a code scripted with SetOutputNeedingRoom gets an
// output buffer smaller than its bytes.
constexpr uint32_t kInsufficientBuffer = 122;
// System error code that GetVolumeNameForVolumeMountPoint returns when no volume name was set for
// the mount point.
constexpr uint32_t kNotFound = 2;
}  // namespace

void FakeDeviceIo::SetOutput(uint32_t code, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  outputs_[code] = std::move(bytes);
}
// Control does the size check against these bytes before copying anything.
void FakeDeviceIo::SetOutputNeedingRoom(uint32_t code, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  outputs_[code] = std::move(bytes);
  needsRoom_[code] = true;
}
void FakeDeviceIo::SetVolumeName(const std::string& mountPoint, std::string volumeName) {
  std::lock_guard lock(mu_);
  volumeNames_[mountPoint] = std::move(volumeName);
}
void FakeDeviceIo::SetDiskBytes(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  diskBytes_ = std::move(bytes);
}
std::vector<FakeDeviceIo::OpenCall> FakeDeviceIo::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}
std::vector<FakeDeviceIo::ControlCall> FakeDeviceIo::Controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}
// Walks controls_ from newest to oldest, so if two requests used the same code, the later one's
// input is returned.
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
// Builds "Op(a, b)" strings from CallRecorder's log in call order, dropping the device-level Open,
// Control and Read entries. Every other operation stays, including
// GetVolumeNameForVolumeMountPoint.
std::vector<std::string> FakeDeviceIo::VolumeCalls() const {
  std::vector<std::string> out;
  for (const RecordedCall& c : Calls()) {
    if (c.op == "Open" || c.op == "Control" || c.op == "Read") continue;
    out.push_back(c.op + "(" + morvath::common::text::Join(c.args, ", ") + ")");
  }
  return out;
}

// The attempt goes into opens_ before the scripted failure is checked, so a failed open still
// shows in Opens() but does not raise openHandles_.
Result<types::OwnedHandle> FakeDeviceIo::Open(const std::u16string& path, uint32_t access, uint32_t share) {
  // Record runs before mu_ is taken, so CallRecorder's bookkeeping never happens while this fake's
  // lock is held.
  const MaybeError err = Record("Open", {Narrow(path)});
  std::lock_guard lock(mu_);
  opens_.push_back({Narrow(path), access, share});
  if (err) return Fail(*err);
  ++openHandles_;
  // Handle values count up from next_, one per successful open. The deleter captures this, so the
  // fake must outlive every handle it returns. Closing a handle raises closes_ and lowers
  // openHandles_ under mu_.
  return types::OwnedHandle(reinterpret_cast<morvath::sys::disk::DeviceHandle>(next_++), [this](morvath::sys::disk::DeviceHandle) -> Status {
    std::lock_guard closing(mu_);
    ++closes_;
    --openHandles_;
    return Ok();
  });
}

// Every request is logged in controls_, with a copy of its input and the size of its output
// buffer, including requests that go on to fail.
Status FakeDeviceIo::Control(morvath::sys::disk::DeviceHandle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) {
  const MaybeError err = Record("Control", {std::to_string(code)});
  std::lock_guard lock(mu_);
  controls_.push_back({reinterpret_cast<uintptr_t>(h), code, std::vector<uint8_t>(in.begin(), in.end()), out.size()});
  if (err) return Fail(*err);
  // A code with no scripted bytes succeeds and leaves the output buffer untouched.
  if (auto it = outputs_.find(code); it != outputs_.end()) {
    // Example: a room-needing code with 48 scripted bytes and a 16-byte buffer fails with
    // kInsufficientBuffer and copies nothing. Without the flag, the same call copies the first 16
    // bytes and succeeds.
    if (needsRoom_[code] && out.size() < it->second.size())
      return Fail(morvath::common::syserror::StandardError(kInsufficientBuffer));
    const std::size_t n = std::min(out.size(), it->second.size());
    std::copy_n(it->second.begin(), n, out.begin());
  }
  return Ok();
}

// The handle is ignored and there is no read position, so every call copies from the start of
// diskBytes_. With 100 disk bytes and a 512-byte buffer the result is 100, and the last 412 bytes
// of the buffer keep their old contents.
Result<std::size_t> FakeDeviceIo::Read(morvath::sys::disk::DeviceHandle, std::span<uint8_t> buffer) {
  if (auto err = Record("Read")) return Fail(*err);
  std::lock_guard lock(mu_);
  const std::size_t n = std::min(buffer.size(), diskBytes_.size());
  std::copy_n(diskBytes_.begin(), n, buffer.begin());
  return n;
}

// Only records the call, which may fail as scripted. It changes no state, so
// GetVolumeNameForVolumeMountPoint does not see mount points set here.
Status FakeDeviceIo::SetVolumeMountPoint(const std::u16string& mountPoint, const std::u16string& volumeName) {
  if (auto err = Record("SetVolumeMountPoint", {Narrow(mountPoint), Narrow(volumeName)})) return Fail(*err);
  return Ok();
}

Status FakeDeviceIo::DeleteVolumeMountPoint(const std::u16string& mountPoint) {
  if (auto err = Record("DeleteVolumeMountPoint", {Narrow(mountPoint)})) return Fail(*err);
  return Ok();
}

Status FakeDeviceIo::SetVolumeLabel(const std::u16string& rootPath, const std::u16string& label) {
  if (auto err = Record("SetVolumeLabel", {Narrow(rootPath), Narrow(label)})) return Fail(*err);
  return Ok();
}

Result<std::u16string> FakeDeviceIo::GetVolumeNameForVolumeMountPoint(const std::u16string& mountPoint) {
  if (auto err = Record("GetVolumeNameForVolumeMountPoint", {Narrow(mountPoint)})) return Fail(*err);
  std::lock_guard lock(mu_);
  // The narrowed mount point is an exact, case-sensitive key; the stored UTF-8 name is converted
  // back to UTF-16 on return.
  auto it = volumeNames_.find(Narrow(mountPoint));
  if (it == volumeNames_.end()) return Fail(morvath::common::syserror::StandardError(kNotFound));
  return morvath::common::text::Utf8ToUtf16Lossy(it->second);
}

// ---- FakeDiskManager ----

std::vector<std::string> FakeDiskManager::Calls() const {
  // Unlike FakeDeviceIo::VolumeCalls, this lists every recorded operation, formatted the same way.
  std::vector<std::string> out;
  for (const RecordedCall& c : CallRecorder::Calls()) {
    out.push_back(c.op + "(" + morvath::common::text::Join(c.args, ", ") + ")");
  }
  return out;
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
// The key is the pair (disk path, entry number), so the same entry number on two disks holds
// separate types.
void FakeDiskManager::SetGptPartitionType(const std::string& diskPath, int entryNumber, morvath::sys::disk::PartitionType type) {
  std::lock_guard lock(mu_);
  gptTypes_[{diskPath, entryNumber}] = std::move(type);
}

Status FakeDiskManager::DeleteVolumeMountPoint(const std::string& mountPoint) {
  if (auto e = Record("DeleteVolumeMountPoint", {mountPoint})) return Fail(*e);
  return Ok();
}

Result<uint64_t> FakeDiskManager::GetDiskFreeSpace(const std::string& diskPath) {
  if (auto e = Record("GetDiskFreeSpace", {diskPath})) return Fail(*e);
  std::lock_guard lock(mu_);
  auto it = freeSpace_.find(diskPath);
  // An unscripted disk reports 0 free bytes rather than an error.
  return it == freeSpace_.end() ? 0 : it->second;
}

Result<morvath::sys::disk::PartitionType> FakeDiskManager::GetGptPartitionType(const std::string& diskPath, int entryNumber) {
  if (auto e = Record("GetGptPartitionType", {diskPath, std::to_string(entryNumber)})) return Fail(*e);
  std::lock_guard lock(mu_);
  auto it = gptTypes_.find({diskPath, entryNumber});
  // An unscripted (disk, entry) pair yields a value-initialized PartitionType.
  return it == gptTypes_.end() ? morvath::sys::disk::PartitionType{} : it->second;
}

void FakeDiskManager::SetVolumeName(const std::string& mountPoint, std::string volumeName) {
  std::lock_guard lock(mu_);
  volumeNames_[mountPoint] = std::move(volumeName);
}

Result<std::string> FakeDiskManager::GetVolumeNameForVolumeMountPoint(const std::string& mountPoint) {
  if (auto e = Record("GetVolumeNameForVolumeMountPoint", {mountPoint})) return Fail(*e);
  std::lock_guard lock(mu_);
  auto it = volumeNames_.find(mountPoint);
  // Unlike the free-space and partition getters, an unknown mount point is an error here, not a
  // default value.
  if (it == volumeNames_.end()) return Fail(morvath::common::syserror::StandardError(kNotFound));
  return it->second;
}

Result<morvath::sys::disk::PartitionInfo> FakeDiskManager::GetPartitionInfo(const std::string& diskPath) {
  if (auto e = Record("GetPartitionInfo", {diskPath})) return Fail(*e);
  std::lock_guard lock(mu_);
  auto it = partitionInfo_.find(diskPath);
  // An unscripted disk yields a value-initialized PartitionInfo.
  return it == partitionInfo_.end() ? morvath::sys::disk::PartitionInfo{} : it->second;
}

Status FakeDiskManager::InitializeDisk(const std::string& diskPath, const morvath::sys::disk::Partition& style) {
  if (auto e = Record("InitializeDisk", {diskPath, style})) return Fail(*e);
  return Ok();
}

Status FakeDiskManager::PartitionDriveGpt(const std::string& diskPath) {
  if (auto e = Record("PartitionDriveGpt", {diskPath})) return Fail(*e);
  return Ok();
}

Status FakeDiskManager::PartitionDriveMbr(const std::string& diskPath) {
  if (auto e = Record("PartitionDriveMbr", {diskPath})) return Fail(*e);
  return Ok();
}

Result<std::vector<uint8_t>> FakeDiskManager::ReadRawBytes(const std::string& diskPath, std::size_t n) {
  if (auto e = Record("ReadRawBytes", {diskPath, std::to_string(n)})) return Fail(*e);
  std::lock_guard lock(mu_);
  // A disk without bytes of its own reads as blank; one with fewer than n
  // gives a short read.
  auto it = rawBytes_.find(diskPath);
  if (it == rawBytes_.end()) return std::vector<uint8_t>(n, 0);
  // Example: with 4 stored bytes and n = 512 the result has 4 bytes; with 1024 stored bytes and n
  // = 512 it holds the first 512.
  return std::vector<uint8_t>(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(std::min(n, it->second.size())));
}

Status FakeDiskManager::SetDiskAttributes(const std::string& diskPath, morvath::sys::disk::AttributeMask mask, bool set,
                                          bool persist) {
  // The arguments are recorded as text, in the order disk path, mask ("%d"), set ("%t"), persist
  // ("%t"). Scripted failures and Calls() see them in this form.
  if (auto e = Record("SetDiskAttributes", {diskPath, Sprintf("%d", mask), Sprintf("%t", set), Sprintf("%t", persist)})) {
    return Fail(*e);
  }
  return Ok();
}

Status FakeDiskManager::SetVolumeLabel(const std::string& rootPath, const std::string& label) {
  if (auto e = Record("SetVolumeLabel", {rootPath, label})) return Fail(*e);
  return Ok();
}

Status FakeDiskManager::SetVolumeMountPoint(const std::string& mountPoint, const std::string& volumeName) {
  if (auto e = Record("SetVolumeMountPoint", {mountPoint, volumeName})) return Fail(*e);
  return Ok();
}

}  // namespace morvath::testing
