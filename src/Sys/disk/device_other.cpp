// Off Windows there are no physical drives to open: the manager still builds
// (portable code makes one), and every call through it fails.

#include "Sys/disk/manager.h"

namespace morvath::sys::disk {

namespace {

Error Unsupported() { return Error("disk device control is not available on this platform"); }

class UnsupportedDeviceIo final : public DeviceIo {
 public:
  Result<types::OwnedHandle> Open(const std::u16string&, uint32_t, uint32_t) override { return Fail(Unsupported()); }
  Status Control(DeviceHandle, uint32_t, std::span<const uint8_t>, std::span<uint8_t>) override {
    return Fail(Unsupported());
  }
  Result<std::size_t> Read(DeviceHandle, std::span<uint8_t>) override { return Fail(Unsupported()); }
  Status SetVolumeMountPoint(const std::u16string&, const std::u16string&) override { return Fail(Unsupported()); }
  Status DeleteVolumeMountPoint(const std::u16string&) override { return Fail(Unsupported()); }
  Status SetVolumeLabel(const std::u16string&, const std::u16string&) override { return Fail(Unsupported()); }
  Result<std::u16string> GetVolumeNameForVolumeMountPoint(const std::u16string&) override {
    return Fail(Unsupported());
  }
};

}  // namespace

std::shared_ptr<DeviceIo> NewSystemDeviceIo() { return std::make_shared<UnsupportedDeviceIo>(); }

}  // namespace morvath::sys::disk
