// Logons, user profiles and processes as another user, through advapi32 and
// userenv bound from the system folder at first use.
#include <windows.h>
#include <profinfo.h>

#include <optional>
#include <vector>

#include "Common/syserror/syserror_win.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/runasuser/runasuser.h"

namespace morvath::runasuser {

namespace {

static_assert(sizeof(PROFILEINFOW) == 56, "ProfileInfo.Size must be the system record's size");

using LogonUserFn = BOOL WINAPI(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, DWORD, PHANDLE);
using CreateProcessAsUserFn = BOOL WINAPI(HANDLE, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                          DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
using LoadUserProfileFn = BOOL WINAPI(HANDLE, LPPROFILEINFOW);
using UnloadUserProfileFn = BOOL WINAPI(HANDLE, HANDLE);
using CreateEnvironmentBlockFn = BOOL WINAPI(LPVOID*, HANDLE, BOOL);
using DestroyEnvironmentBlockFn = BOOL WINAPI(LPVOID);

using common::syserror::LastError;

// Each library is loaded once for the process.
const Result<win::SystemLibrary>& Library(bool userenv) {
  static const auto advapi = win::SystemLibrary::Load(L"advapi32.dll");
  static const auto userenvLib = win::SystemLibrary::Load(L"userenv.dll");
  return userenv ? userenvLib : advapi;
}

template <class Fn>
Result<Fn*> Bind(bool userenv, const char* proc) {
  const auto& lib = Library(userenv);
  if (!lib) return Fail(lib.error());
  return lib->Get<Fn>(proc);
}

const wchar_t* PtrOf(const std::optional<std::u16string>& s) {
  return s ? reinterpret_cast<const wchar_t*>(s->c_str()) : nullptr;
}

class SystemLogonApi final : public LogonApi {
 public:
  Result<types::OwnedHandle> LogonUser(const std::optional<std::u16string>& userName,
                                       const std::optional<std::u16string>& password) override {
    auto logon = Bind<LogonUserFn>(false, "LogonUserW");
    if (!logon) return Fail(logon.error());
    win::UniqueHandle token;
    if (!(*logon)(PtrOf(userName), L".", PtrOf(password), kLogonBatch, kLogonProviderDefault, token.put()))
      return Fail(LastError());
    return win::Portable(std::move(token));
  }

  Status LoadUserProfile(Handle token, ProfileInfo& profile) override {
    auto load = Bind<LoadUserProfileFn>(true, "LoadUserProfileW");
    if (!load) return Fail(load.error());
    auto wide = [](const std::optional<std::string>& s) { return s ? std::optional(win::Wide(*s)) : std::nullopt; };
    std::optional<std::wstring> userName = wide(profile.UserName), profilePath = wide(profile.ProfilePath),
                                defaultPath = wide(profile.DefaultPath), serverName = wide(profile.ServerName),
                                policyPath = wide(profile.PolicyPath);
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
    profile.Profile = types::OwnedHandle(info.hProfile, [token](Handle loaded) -> Status {
      win::KeepLastError keep;
      auto unload = Bind<UnloadUserProfileFn>(true, "UnloadUserProfile");
      if (!unload) return Fail(unload.error());
      if (!(*unload)(token, loaded)) return Fail(LastError());
      return Ok();
    });
    return Ok();
  }

  Result<types::OwnedHandle> CreateEnvironmentBlock(Handle token) override {
    auto create = Bind<CreateEnvironmentBlockFn>(true, "CreateEnvironmentBlock");
    if (!create) return Fail(create.error());
    LPVOID block = nullptr;
    if (!(*create)(&block, token, FALSE)) return Fail(LastError());
    return types::OwnedHandle(block, [](Handle created) -> Status {
      win::KeepLastError keep;
      auto destroy = Bind<DestroyEnvironmentBlockFn>(true, "DestroyEnvironmentBlock");
      if (!destroy) return Fail(destroy.error());
      if (!(*destroy)(created)) return Fail(LastError());
      return Ok();
    });
  }

  Result<Started> CreateProcessAsUser(Handle token, const std::u16string& application, const std::u16string& commandLine,
                                      Handle environment) override {
    auto create = Bind<CreateProcessAsUserFn>(false, "CreateProcessAsUserW");
    if (!create) return Fail(create.error());
    const std::wstring app(application.begin(), application.end());
    // The system may write into the command line's buffer.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!(*create)(token, app.c_str(), line.data(), nullptr, nullptr, FALSE, kCreationFlags, environment, nullptr, &si,
                   &pi))
      return Fail(LastError());
    return Started{pi.dwProcessId, win::Portable(win::UniqueHandle(pi.hProcess)),
                   win::Portable(win::UniqueHandle(pi.hThread))};
  }
};

}  // namespace

std::shared_ptr<LogonApi> NewSystemLogonApi() { return std::make_shared<SystemLogonApi>(); }

}  // namespace morvath::runasuser
