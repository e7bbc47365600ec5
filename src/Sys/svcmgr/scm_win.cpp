// The Service Control Manager of the running system.
#include <windows.h>

#include <vector>

#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/svcmgr/svcmgr.h"

namespace morvath::sys::svcmgr {

namespace {

using morvath::common::win::UniqueScHandle;

using morvath::common::syserror::LastError;

// A NUL inside a name would silently name a different service.
Result<std::wstring> ToWide(const std::string& s) {
  // Rejecting the name here, before any wide conversion, makes it fail with ERROR_INVALID_NAME
  // instead of reaching OpenServiceW.
  if (s.find('\0') != std::string::npos)
    return Fail(morvath::common::syserror::FromCode(ERROR_INVALID_NAME));
  return morvath::common::win::Wide(s);
}

// The configuration's string pointers may be null; a null becomes an empty string instead of being
// passed to Narrow.
std::string TextOf(const wchar_t* s) { return s ? morvath::common::win::Narrow(s) : std::string(); }

// Owns one open service handle; each call goes straight to the matching Win32 function and turns a
// false return into the thread's last error.
class SystemService final : public ScmService {
 public:
  explicit SystemService(UniqueScHandle h) : h_(std::move(h)) {}

  Result<State> QueryStatus() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                                &needed))
      return Fail(LastError());
    // The state is cast unchanged, so a value outside 1..7 reaches the caller as it is.
    return static_cast<State>(status.dwCurrentState);
  }

  Result<State> Control(Cmd cmd) override {
    SERVICE_STATUS status{};
    // The reported state may still be a pending one; ControlService polls from here until the
    // state it wants.
    if (!::ControlService(h_.get(), cmd, &status)) return Fail(LastError());
    return static_cast<State>(status.dwCurrentState);
  }

  Status Start() override {
    // Zero arguments and a null argument vector start the service with no arguments.
    if (!::StartServiceW(h_.get(), 0, nullptr)) return Fail(LastError());
    return Ok();
  }

  Result<ServiceConfig> QueryConfig() override {
    // 1024 bytes hold most configurations; otherwise ask again with the size
    // the system names.
    std::vector<BYTE> buffer(1024);
    DWORD needed = 0;
    while (!::QueryServiceConfigW(h_.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed)) {
      // Any other error, or a named size no larger than the buffer, ends the loop with a failure,
      // so it never retries with the same size. Example: 1024 bytes too few with needed 1400
      // resizes once, and the second call succeeds.
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) return Fail(LastError());
      buffer.resize(needed);
    }
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    ServiceConfig out;
    out.ServiceType = c->dwServiceType;
    out.Start = c->dwStartType;
    out.ErrorControl = c->dwErrorControl;
    out.BinaryPathName = TextOf(c->lpBinaryPathName);
    out.LoadOrderGroup = TextOf(c->lpLoadOrderGroup);
    out.TagId = c->dwTagId;
    // lpDependencies is a list of NUL-terminated names ended by an empty one; each step skips a
    // name and its terminator, stopping at the empty name or a null pointer.
    for (const wchar_t* d = c->lpDependencies; d != nullptr && *d != L'\0'; d += wcslen(d) + 1)
      out.Dependencies.push_back(morvath::common::win::Narrow(d));
    out.ServiceStartName = TextOf(c->lpServiceStartName);
    out.DisplayName = TextOf(c->lpDisplayName);
    return out;
  }

  Status ChangeStartType(StartType type) override {
    // SERVICE_NO_CHANGE for service type and error control, and null for every string and the tag
    // pointer, leave those settings as they are; only the start type is written.
    if (!::ChangeServiceConfigW(h_.get(), SERVICE_NO_CHANGE, type, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr))
      return Fail(LastError());
    return Ok();
  }

 private:
  UniqueScHandle h_;
};

class SystemManager final : public ScmManager {
 public:
  explicit SystemManager(UniqueScHandle h) : h_(std::move(h)) {}

  Result<std::unique_ptr<ScmService>> OpenService(const std::string& name, uint32_t access) override {
    auto wname = ToWide(name);
    if (!wname) return Fail(wname.error());
    UniqueScHandle service(::OpenServiceW(h_.get(), wname->c_str(), access));
    if (!service) return Fail(LastError());
    return std::unique_ptr<ScmService>(std::make_unique<SystemService>(std::move(service)));
  }

 private:
  UniqueScHandle h_;
};

class SystemScm final : public Scm {
 public:
  Result<std::unique_ptr<ScmManager>> Connect(uint32_t access) override {
    // Null machine and database names connect to the default database on the local machine; the
    // requested access is passed through unchanged.
    UniqueScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) return Fail(LastError());
    return std::unique_ptr<ScmManager>(std::make_unique<SystemManager>(std::move(manager)));
  }
};

}  // namespace

std::shared_ptr<Scm> NewSystemScm() { return std::make_shared<SystemScm>(); }

}  // namespace morvath::sys::svcmgr
