// The disk manager's system calls. CreateFileW is bound from the kernel
// library of the system folder when the manager is made; the other calls are
// plain imports of the same library.
#include <windows.h>

#include "Common/syserror/syserror_win.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/disk/manager.h"

namespace morvath::sys::disk {

namespace {

// Reinterprets the UTF-16 text as wide characters, which on Windows are the same 16-bit units, so
// no copy is made.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

HANDLE AsHandle(DeviceHandle h) { return reinterpret_cast<HANDLE>(h); }

class SystemDeviceIo final : public DeviceIo {
 public:
  // CreateFileW is bound once; when binding fails the error is kept and every Open returns it,
  // while the other calls still work.
  SystemDeviceIo() {
    auto createFile = morvath::common::win::BindSystemFunction<decltype(::CreateFileW)>("kernel32.dll", "CreateFileW");
    if (createFile) createFile_ = *createFile;
    else bindError_ = createFile.error();
  }

  Result<types::OwnedHandle> Open(const std::u16string& path, uint32_t access, uint32_t share) override {
    if (!createFile_) return Fail(*bindError_);
    // OPEN_EXISTING makes the call fail for a device or file that is not there; no security
    // attributes are passed.
    morvath::common::win::UniqueHandle h(createFile_(W(path), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return Fail(morvath::common::syserror::LastError());
    return morvath::common::win::Portable(std::move(h));
  }

  Status Control(DeviceHandle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    DWORD returned = 0;  // not used: every buffer has a fixed layout
    // Empty spans go down as null pointers with a zero length.
    if (!::DeviceIoControl(AsHandle(h), code, in.empty() ? nullptr : const_cast<uint8_t*>(in.data()),
                           static_cast<DWORD>(in.size()), out.empty() ? nullptr : out.data(),
                           static_cast<DWORD>(out.size()), &returned, nullptr))
      return Fail(morvath::common::syserror::LastError());
    return Ok();
  }

  // One ReadFile call; the count returned may be smaller than the buffer, and callers trim to it.
  Result<std::size_t> Read(DeviceHandle h, std::span<uint8_t> buffer) override {
    DWORD read = 0;
    if (!::ReadFile(AsHandle(h), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
      return Fail(morvath::common::syserror::LastError());
    return static_cast<std::size_t>(read);
  }

  Status SetVolumeMountPoint(const std::u16string& mountPoint, const std::u16string& volumeName) override {
    if (!::SetVolumeMountPointW(W(mountPoint), W(volumeName))) return Fail(morvath::common::syserror::LastError());
    return Ok();
  }

  Status DeleteVolumeMountPoint(const std::u16string& mountPoint) override {
    if (!::DeleteVolumeMountPointW(W(mountPoint))) return Fail(morvath::common::syserror::LastError());
    return Ok();
  }

  Result<std::u16string> GetVolumeNameForVolumeMountPoint(const std::u16string& mountPoint) override {
    // A volume name is \\?\Volume{GUID}\, 49 characters and the zero.
    wchar_t name[MAX_PATH] = {};
    if (!::GetVolumeNameForVolumeMountPointW(W(mountPoint), name, MAX_PATH))
      return Fail(morvath::common::syserror::LastError());
    // The name ends at the first zero, so the result carries no trailing zero.
    return std::u16string(reinterpret_cast<const char16_t*>(name));
  }

  Status SetVolumeLabel(const std::u16string& rootPath, const std::u16string& label) override {
    if (!::SetVolumeLabelW(W(rootPath), W(label))) return Fail(morvath::common::syserror::LastError());
    return Ok();
  }

 private:
  // Null when binding failed; bindError_ then holds the reason.
  decltype(::CreateFileW)* createFile_ = nullptr;
  MaybeError bindError_;
};

}  // namespace

// Each manager built through this makes its own binding attempt.
std::shared_ptr<DeviceIo> NewSystemDeviceIo() { return std::make_shared<SystemDeviceIo>(); }

}  // namespace morvath::sys::disk
