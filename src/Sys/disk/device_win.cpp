// The disk manager's system calls. CreateFileW is bound from the kernel
// library by its full path under the system folder; the other calls are
// plain imports of the same library.
#include <windows.h>

#include "Common/binary/handle_win.h"
#include "Common/config/paths.h"
#include "Common/win/unique_any_win.h"
#include "Sys/disk/manager.h"

namespace morvath::disk {

namespace {

using CreateFileWFn = HANDLE WINAPI(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

Error SystemError(DWORD code) {
  Error e = Error::WithCode(win::ErrorText(code), code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.SetNotExist();
  return e;
}

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

HANDLE AsHandle(DeviceHandle h) { return reinterpret_cast<HANDLE>(h); }

class SystemDeviceIo final : public DeviceIo {
 public:
  SystemDeviceIo() {
    const std::string path = config::JoinPath({config::Paths().System32Dir, "kernel32.dll"});
    module_.reset(::LoadLibraryExW(win::Wide(path).c_str(), nullptr, 0));
    if (!module_) {
      bindError_ = SystemError(::GetLastError());
      return;
    }
    createFile_ = reinterpret_cast<CreateFileWFn*>(
        reinterpret_cast<void*>(::GetProcAddress(module_.get(), "CreateFileW")));
    if (!createFile_) bindError_ = SystemError(::GetLastError());
  }

  Result<DeviceHandle> Open(const std::u16string& path, uint32_t access, uint32_t share) override {
    if (!createFile_) return Fail(*bindError_);
    HANDLE h = createFile_(W(path), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(SystemError(::GetLastError()));
    return reinterpret_cast<DeviceHandle>(h);
  }

  Status Control(DeviceHandle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    DWORD returned = 0;  // not used: every buffer has a fixed layout
    if (!::DeviceIoControl(AsHandle(h), code, in.empty() ? nullptr : const_cast<uint8_t*>(in.data()),
                           static_cast<DWORD>(in.size()), out.empty() ? nullptr : out.data(),
                           static_cast<DWORD>(out.size()), &returned, nullptr))
      return Fail(SystemError(::GetLastError()));
    return Ok();
  }

  Result<std::size_t> Read(DeviceHandle h, std::span<uint8_t> buffer) override {
    DWORD read = 0;
    if (!::ReadFile(AsHandle(h), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
      return Fail(SystemError(::GetLastError()));
    return static_cast<std::size_t>(read);
  }

  Status Close(DeviceHandle h) override { return common::CloseHandle(AsHandle(h)); }

  Status SetVolumeMountPoint(const std::u16string& mountPoint, const std::u16string& volumeName) override {
    if (!::SetVolumeMountPointW(W(mountPoint), W(volumeName))) return Fail(SystemError(::GetLastError()));
    return Ok();
  }

  Status DeleteVolumeMountPoint(const std::u16string& mountPoint) override {
    if (!::DeleteVolumeMountPointW(W(mountPoint))) return Fail(SystemError(::GetLastError()));
    return Ok();
  }

  Status SetVolumeLabel(const std::u16string& rootPath, const std::u16string& label) override {
    if (!::SetVolumeLabelW(W(rootPath), W(label))) return Fail(SystemError(::GetLastError()));
    return Ok();
  }

 private:
  win::UniqueModule module_;
  CreateFileWFn* createFile_ = nullptr;
  MaybeError bindError_;
};

}  // namespace

std::shared_ptr<DeviceIo> NewSystemDeviceIo() { return std::make_shared<SystemDeviceIo>(); }

}  // namespace morvath::disk
