// Logons, user profiles and processes as another user, through advapi32 and
// userenv bound from the system folder at first use.
#include <windows.h>
#include <profinfo.h>
#include <userenv.h>

#include <optional>
#include <vector>

#include "Common/syserror/syserror_win.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/runasuser/runasuser.h"

namespace morvath::sys::runasuser {

namespace {

using morvath::common::syserror::LastError;

// An absent optional becomes a null pointer, not an empty string. The cast relies on wchar_t being
// 16 bits on Windows, as char16_t is.
const wchar_t* PtrOf(const std::optional<std::u16string>& s) {
  return s ? reinterpret_cast<const wchar_t*>(s->c_str()) : nullptr;
}

// Binds each system function at the moment it is called, and a failed bind is returned as that
// call's error. Loaded profiles and environment blocks come back as OwnedHandle values whose
// closers bind their release function the same way.
class SystemLogonApi final : public LogonApi {
 public:
  Result<types::OwnedHandle> LogonUser(const std::optional<std::u16string>& userName,
                                       const std::optional<std::u16string>& password) override {
    auto logon = morvath::common::win::BindSystemFunction<decltype(::LogonUserW)>("advapi32.dll", "LogonUserW");
    if (!logon) return Fail(logon.error());
    morvath::common::win::UniqueHandle token;
    // "." names the local account database as the domain.
    if (!(*logon)(PtrOf(userName), L".", PtrOf(password), kLogonBatch, kLogonProviderDefault, token.put()))
      return Fail(LastError());
    return morvath::common::win::Portable(std::move(token));
  }

  Status LoadUserProfile(Handle token, ProfileInfo& profile) override {
    auto load = morvath::common::win::BindSystemFunction<decltype(::LoadUserProfileW)>("userenv.dll", "LoadUserProfileW");
    if (!load) return Fail(load.error());
    auto wide = [](const std::optional<std::string>& s) { return s ? std::optional(morvath::common::win::Wide(*s)) : std::nullopt; };
    // The wide copies live until the function returns, so the pointers placed in PROFILEINFOW stay
    // valid through the load call; absent fields stay null.
    std::optional<std::wstring> userName = wide(profile.UserName), profilePath = wide(profile.ProfilePath),
                                defaultPath = wide(profile.DefaultPath), serverName = wide(profile.ServerName),
                                policyPath = wide(profile.PolicyPath);
    // Takes a non-const pointer because the PROFILEINFOW string fields are not const.
    auto ptr = [](std::optional<std::wstring>& s) { return s ? s->data() : nullptr; };
    PROFILEINFOW info{};
    info.dwSize = profile.Size;
    info.dwFlags = profile.Flags;
    info.lpUserName = ptr(userName);
    info.lpProfilePath = ptr(profilePath);
    info.lpDefaultPath = ptr(defaultPath);
    info.lpServerName = ptr(serverName);
    info.lpPolicyPath = ptr(policyPath);
    if (!(*load)(token, &info)) return Fail(LastError());
    // The closer keeps its own copy of token, since unloading needs the same token that loaded the
    // profile. KeepLastError preserves the thread's last error across the release.
    profile.Profile = types::OwnedHandle(info.hProfile, [token](Handle loaded) -> Status {
      morvath::common::win::KeepLastError keep;
      auto unload = morvath::common::win::BindSystemFunction<decltype(::UnloadUserProfile)>("userenv.dll", "UnloadUserProfile");
      if (!unload) return Fail(unload.error());
      if (!(*unload)(token, loaded)) return Fail(LastError());
      return Ok();
    });
    return Ok();
  }

  Result<types::OwnedHandle> CreateEnvironmentBlock(Handle token) override {
    auto create = morvath::common::win::BindSystemFunction<decltype(::CreateEnvironmentBlock)>("userenv.dll", "CreateEnvironmentBlock");
    if (!create) return Fail(create.error());
    LPVOID block = nullptr;
    // FALSE builds the block from the user's settings alone, without inheriting this process's
    // environment.
    if (!(*create)(&block, token, FALSE)) return Fail(LastError());
    return types::OwnedHandle(block, [](Handle created) -> Status {
      morvath::common::win::KeepLastError keep;
      auto destroy = morvath::common::win::BindSystemFunction<decltype(::DestroyEnvironmentBlock)>("userenv.dll", "DestroyEnvironmentBlock");
      if (!destroy) return Fail(destroy.error());
      if (!(*destroy)(created)) return Fail(LastError());
      return Ok();
    });
  }

  Result<Started> CreateProcessAsUser(Handle token, const std::u16string& application, const std::u16string& commandLine,
                                      Handle environment) override {
    auto create = morvath::common::win::BindSystemFunction<decltype(::CreateProcessAsUserW)>("advapi32.dll", "CreateProcessAsUserW");
    if (!create) return Fail(create.error());
    const std::wstring app(application.begin(), application.end());
    // The system may write into the command line's buffer.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    // The API reads the command line as a NUL-terminated string, and the copy has none until now.
    line.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!(*create)(token, app.c_str(), line.data(), nullptr, nullptr, FALSE, kCreationFlags, environment, nullptr, &si,
                   &pi))
      return Fail(LastError());
    // Both the process and thread handles are returned owned and close when their OwnedHandle is
    // released.
    return Started{pi.dwProcessId, morvath::common::win::Portable(morvath::common::win::UniqueHandle(pi.hProcess)),
                   morvath::common::win::Portable(morvath::common::win::UniqueHandle(pi.hThread))};
  }
};

}  // namespace

std::shared_ptr<LogonApi> NewSystemLogonApi() { return std::make_shared<SystemLogonApi>(); }

}  // namespace morvath::sys::runasuser
