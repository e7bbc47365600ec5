// Disk test doubles. FakeDeviceIo stands in for the system calls under
// morvath::sys::disk::Management (scripted output buffers per control code, recorded
// requests, open/close bookkeeping); FakeDiskManager is a
// morvath::sys::disk::Manager with scripted answers for the code that uses the manager.
// Both take scripted failures through CallRecorder, by the operation names of
// their interfaces; FakeDeviceIo's "Control" has the control code, in
// decimal, as its first argument.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sys/disk/manager.h"
#include "TestSupport/call_recorder.h"
#include "Types/error.h"

namespace morvath::testing {

class FakeDeviceIo : public morvath::sys::disk::DeviceIo, public CallRecorder {
 public:
  struct OpenCall {
    std::string path;  // UTF-8
    uint32_t access = 0;
    uint32_t share = 0;
  };
  struct ControlCall {
    uintptr_t handle = 0;  // the open handle's number
    uint32_t code = 0;
    std::vector<uint8_t> in;
    std::size_t outSize = 0;
  };

  // Bytes copied into the output buffer of requests with this Windows code
  // (as much as fits; the rest of the buffer stays as the caller set it).
  void SetOutput(uint32_t code, std::vector<uint8_t> bytes);
  // As SetOutput, but a buffer too small for all the bytes fails the request
  // with the system's insufficient-buffer error (122), as a drive layout does.
  void SetOutputNeedingRoom(uint32_t code, std::vector<uint8_t> bytes);
  // What GetVolumeNameForVolumeMountPoint gives for a mount point ("E:\").
  void SetVolumeName(const std::string& mountPoint, std::string volumeName);
  // What Read gives: these bytes (as many as fit).
  void SetDiskBytes(std::vector<uint8_t> bytes);

  std::vector<OpenCall> Opens() const;
  std::vector<ControlCall> Controls() const;
  // Input bytes of the last request with this code (empty when none).
  std::vector<uint8_t> LastInput(uint32_t code) const;
  int CloseCalls() const;
  // Handles opened and not yet closed.
  int OpenHandles() const;
  // "SetVolumeMountPoint(a, b)", "DeleteVolumeMountPoint(a)", "SetVolumeLabel(a, b)".
  std::vector<std::string> VolumeCalls() const;

  Result<types::OwnedHandle> Open(const std::u16string& path, uint32_t access, uint32_t share) override;
  Status Control(morvath::sys::disk::DeviceHandle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override;
  Result<std::size_t> Read(morvath::sys::disk::DeviceHandle h, std::span<uint8_t> buffer) override;
  Status SetVolumeMountPoint(const std::u16string& mountPoint, const std::u16string& volumeName) override;
  Status DeleteVolumeMountPoint(const std::u16string& mountPoint) override;
  Status SetVolumeLabel(const std::u16string& rootPath, const std::u16string& label) override;
  Result<std::u16string> GetVolumeNameForVolumeMountPoint(const std::u16string& mountPoint) override;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::vector<uint8_t>> outputs_;
  std::map<uint32_t, bool> needsRoom_;
  std::map<std::string, std::string> volumeNames_;
  std::vector<uint8_t> diskBytes_;
  std::vector<OpenCall> opens_;
  std::vector<ControlCall> controls_;
  uintptr_t next_ = 100;
  int closes_ = 0;
  int openHandles_ = 0;
};

class FakeDiskManager : public morvath::sys::disk::Manager, private CallRecorder {
 public:
  // "Op(arg, arg...)" for every call, in order.
  std::vector<std::string> Calls() const;
  using CallRecorder::FailNext;
  using CallRecorder::FailOperation;
  using CallRecorder::FailOperationOn;

  void SetRawBytes(const std::string& diskPath, std::vector<uint8_t> bytes);
  void SetPartitionInfo(const std::string& diskPath, morvath::sys::disk::PartitionInfo info);
  void SetFreeSpace(const std::string& diskPath, uint64_t bytes);
  void SetGptPartitionType(const std::string& diskPath, int entryNumber, morvath::sys::disk::PartitionType type);
  // The volume mounted at a mount point ("E:\"); none: the system's not-found error.
  void SetVolumeName(const std::string& mountPoint, std::string volumeName);

  Status DeleteVolumeMountPoint(const std::string& mountPoint) override;
  Result<uint64_t> GetDiskFreeSpace(const std::string& diskPath) override;
  Result<morvath::sys::disk::PartitionType> GetGptPartitionType(const std::string& diskPath, int entryNumber) override;
  Result<morvath::sys::disk::PartitionInfo> GetPartitionInfo(const std::string& diskPath) override;
  Result<std::string> GetVolumeNameForVolumeMountPoint(const std::string& mountPoint) override;
  Status InitializeDisk(const std::string& diskPath, const morvath::sys::disk::Partition& style) override;
  Status PartitionDriveGpt(const std::string& diskPath) override;
  Status PartitionDriveMbr(const std::string& diskPath) override;
  Result<std::vector<uint8_t>> ReadRawBytes(const std::string& diskPath, std::size_t n) override;
  Status SetDiskAttributes(const std::string& diskPath, morvath::sys::disk::AttributeMask mask, bool set, bool persist) override;
  Status SetVolumeLabel(const std::string& rootPath, const std::string& label) override;
  Status SetVolumeMountPoint(const std::string& mountPoint, const std::string& volumeName) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> rawBytes_;
  std::map<std::string, morvath::sys::disk::PartitionInfo> partitionInfo_;
  std::map<std::string, uint64_t> freeSpace_;
  std::map<std::pair<std::string, int>, morvath::sys::disk::PartitionType> gptTypes_;
  std::map<std::string, std::string> volumeNames_;
};

}  // namespace morvath::testing
