// The power-profile calls of the running system, bound from the system folder
// at first use.
#include <windows.h>

#include <cstring>
#include <mutex>

#include "Common/fs/path_error.h"
#include "Common/process/env.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/power/power.h"
#include "Types/format.h"

namespace morvath::sys::power {

namespace {

using GetPwrCapabilitiesFn = BOOLEAN WINAPI(SystemPowerCapabilities*);
using PowerEnumerateFn = DWORD WINAPI(HKEY, const GUID*, const GUID*, DWORD, ULONG, UCHAR*, DWORD*);
using PowerReadValueIndexFn = DWORD WINAPI(HKEY, const GUID*, const GUID*, const GUID*, DWORD*);
using PowerWriteValueIndexFn = DWORD WINAPI(HKEY, const GUID*, const GUID*, const GUID*, DWORD);
using PowerGetActiveSchemeFn = DWORD WINAPI(HKEY, GUID**);
using PowerSetActiveSchemeFn = DWORD WINAPI(HKEY, const GUID*);

// Entry points of powrprof.dll. Once Bound succeeds every one is non-null, because any failed bind
// fails the whole result.
struct PowrProf {
  GetPwrCapabilitiesFn* getPwrCapabilities = nullptr;
  PowerEnumerateFn* enumerate = nullptr;
  PowerReadValueIndexFn* readAC = nullptr;
  PowerReadValueIndexFn* readDC = nullptr;
  PowerWriteValueIndexFn* writeAC = nullptr;
  PowerWriteValueIndexFn* writeDC = nullptr;
  PowerGetActiveSchemeFn* getActive = nullptr;
  PowerSetActiveSchemeFn* setActive = nullptr;
};

// Bound once for the process; the library stays loaded until it ends.
const Result<PowrProf>& Bound() {
  // A function-local static is initialized once, even with concurrent callers. A failed load or
  // bind is cached too, so later calls never retry.
  static const Result<PowrProf> bound = []() -> Result<PowrProf> {
    auto lib = morvath::common::win::SystemLibrary::Load("powrprof.dll");
    if (!lib) return Fail(lib.error());
    PowrProf p;
    // Every Bind runs while the braced list is built, left to right, before the loop checks any of
    // them. The first failure in listed order is the one returned.
    for (Status s : {lib->Bind(p.getPwrCapabilities, "GetPwrCapabilities"), lib->Bind(p.enumerate, "PowerEnumerate"),
                     lib->Bind(p.readAC, "PowerReadACValueIndex"), lib->Bind(p.readDC, "PowerReadDCValueIndex"),
                     lib->Bind(p.writeAC, "PowerWriteACValueIndex"), lib->Bind(p.writeDC, "PowerWriteDCValueIndex"),
                     lib->Bind(p.getActive, "PowerGetActiveScheme"), lib->Bind(p.setActive, "PowerSetActiveScheme")})
      if (!s) return Fail(s.error());
    return p;
  }();
  return bound;
}

// Puts the binding outcome into the code style of the power calls: 0 when bound, otherwise the
// error's code, or ERROR_PROC_NOT_FOUND when the error carries none.
uint32_t BindCode() {
  const auto& b = Bound();
  return b ? 0 : b.error().Code().value_or(ERROR_PROC_NOT_FOUND);
}

GUID ToGuid(const morvath::common::binary::Guid& g) {
  GUID out;
  const auto bytes = morvath::common::binary::GuidBytes(g);
  static_assert(sizeof(out) == 16);
  // Relies on GuidBytes producing exactly the 16-byte in-memory layout of the system GUID.
  std::memcpy(&out, bytes.data(), 16);
  return out;
}

morvath::common::binary::Guid FromGuid(const GUID& g) { return morvath::common::binary::GuidFromBytes(reinterpret_cast<const uint8_t*>(&g)); }

// Reads the thread's last system error, so it must be called straight after the failing call,
// before anything can overwrite that error.
Error FileError(const char* op, const std::string& path) {
  return morvath::common::fs::PathError(op, path, morvath::common::syserror::LastError());
}

class SystemPowerApi final : public PowerApi {
 public:
  // Asks for one scheme per call, and size tells the system the buffer holds one GUID. scheme is
  // left untouched on any non-zero code, such as the 259 that ends the listing.
  uint32_t EnumerateScheme(uint32_t index, morvath::common::binary::Guid& scheme) override {
    if (uint32_t rc = BindCode()) return rc;
    GUID g{};
    DWORD size = sizeof(g);
    const DWORD rc = Bound()->enumerate(nullptr, nullptr, nullptr, kAccessScheme, index,
                                        reinterpret_cast<UCHAR*>(&g), &size);
    if (rc == 0) scheme = FromGuid(g);
    return rc;
  }
  uint32_t ReadACValueIndex(const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup, const morvath::common::binary::Guid& setting,
                            PowerIndexValue& value) override {
    // Bound() is checked before the entry point is read. If binding failed, Read's own BindCode
    // returns before the null pointer is called.
    return Read(Bound() ? Bound()->readAC : nullptr, scheme, subgroup, setting, value);
  }
  uint32_t ReadDCValueIndex(const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup, const morvath::common::binary::Guid& setting,
                            PowerIndexValue& value) override {
    return Read(Bound() ? Bound()->readDC : nullptr, scheme, subgroup, setting, value);
  }
  uint32_t WriteACValueIndex(const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup, const morvath::common::binary::Guid& setting,
                             PowerIndexValue value) override {
    return Write(Bound() ? Bound()->writeAC : nullptr, scheme, subgroup, setting, value);
  }
  uint32_t WriteDCValueIndex(const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup, const morvath::common::binary::Guid& setting,
                             PowerIndexValue value) override {
    return Write(Bound() ? Bound()->writeDC : nullptr, scheme, subgroup, setting, value);
  }
  uint32_t GetActiveScheme(morvath::common::binary::Guid& scheme) override {
    if (uint32_t rc = BindCode()) return rc;
    GUID* active = nullptr;
    const DWORD rc = Bound()->getActive(nullptr, &active);
    // owner frees the system's allocation on every path out of this method, including failure.
    morvath::common::win::UniqueLocal owner(active);  // the system allocates it with LocalAlloc
    // scheme is written only on success with a non-null result.
    if (rc == 0 && active != nullptr) scheme = FromGuid(*active);
    return rc;
  }
  uint32_t SetActiveScheme(const morvath::common::binary::Guid& scheme) override {
    if (uint32_t rc = BindCode()) return rc;
    const GUID g = ToGuid(scheme);
    return Bound()->setActive(nullptr, &g);
  }
  Result<SystemPowerCapabilities> GetPwrCapabilities() override {
    if (!Bound()) return Fail(Bound().error());
    SystemPowerCapabilities caps{};
    ::SetLastError(0);
    if (!Bound()->getPwrCapabilities(&caps)) return Fail(morvath::common::syserror::LastError());
    return caps;
  }
  OpenCloseResult OpenAndClose(const std::string& path) override {
    // Asks for read and write access. If this open fails, IsHibernationEnabled reads that as the
    // system holding the hibernation file.
    morvath::common::win::UniqueHandle h(::CreateFileW(morvath::common::win::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    // A failed open carries no error; the caller decides what it means.
    if (!h) return {false, std::nullopt};
    // The explicit close lets a close failure be reported with its path instead of being lost in
    // the destructor.
    if (auto closed = h.Close(); !closed) return {true, morvath::common::fs::PathError("close", path, closed.error())};
    return {true, std::nullopt};
  }
  Result<int64_t> FileSize(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(morvath::common::win::Wide(path).c_str(), GetFileExInfoStandard, &data))
      return Fail(FileError("GetFileAttributesEx", path));
    // The size arrives in two 32-bit halves; for example, high 1 and low 0 give 4294967296.
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  }
  // An unset variable becomes empty text, as the interface states.
  std::string GetEnv(const std::string& name) override { return morvath::common::process::GetEnv(name).value_or(""); }

 private:
  // Shared by the AC and DC reads. fn is null only when binding failed, and BindCode returns
  // before fn would be called. value changes only on success.
  static uint32_t Read(PowerReadValueIndexFn* fn, const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup,
                       const morvath::common::binary::Guid& setting, PowerIndexValue& value) {
    if (uint32_t rc = BindCode()) return rc;
    const GUID s = ToGuid(scheme), sub = ToGuid(subgroup), set = ToGuid(setting);
    DWORD v = 0;
    const DWORD rc = fn(nullptr, &s, &sub, &set, &v);
    if (rc == 0) value = v;
    return rc;
  }
  static uint32_t Write(PowerWriteValueIndexFn* fn, const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup,
                        const morvath::common::binary::Guid& setting, PowerIndexValue value) {
    // Same guard as Read: the bind code is returned before a null fn could be called. The value is
    // passed to the system as is.
    if (uint32_t rc = BindCode()) return rc;
    const GUID s = ToGuid(scheme), sub = ToGuid(subgroup), set = ToGuid(setting);
    return fn(nullptr, &s, &sub, &set, value);
  }
};

}  // namespace

// On Windows the code is turned into an error by the Windows system-error helper.
Error PowerError(uint32_t code) { return morvath::common::syserror::FromCode(code); }

// The object holds no state; the entry points live in the process-wide Bound() result.
std::shared_ptr<PowerApi> NewSystemPowerApi() { return std::make_shared<SystemPowerApi>(); }

}  // namespace morvath::sys::power
