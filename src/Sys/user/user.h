// Local accounts: setting a local user's password, the account the process
// runs as, the current wallpaper, and whether the process has administrator
// rights.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Types/error.h"
#include "Types/record.h"

namespace morvath::sys::user {

// The account the process runs as.
struct Account {
  std::string Uid;       // security identifier, S-1-...
  std::string Gid;       // primary group's security identifier
  std::string Username;  // domain\name
  std::string Name;      // display name (the account name when it has none)
  std::string HomeDir;   // profile folder

  static constexpr auto Fields() {
    return std::tuple{Field{"Uid", "", &Account::Uid}, Field{"Gid", "", &Account::Gid},
                      Field{"Username", "", &Account::Username}, Field{"Name", "", &Account::Name},
                      Field{"HomeDir", "", &Account::HomeDir}};
  }
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Account> GetCurrentUser() = 0;
  // The desktop wallpaper's path (morvath::sys::wallpaper::Get).
  virtual Result<std::string> GetCurrentWallpaperPath() = 0;
  // Sets a local account's password on `server` (callers pass the computer's
  // own host name). The password is never logged, and every buffer that held
  // it is wiped before the call returns.
  virtual Status SetPassword(const std::string& server, const std::string& userName, const std::string& password) = 0;
  // The computer's DNS host name as the operating system reports it.
  virtual Result<std::string> GetHostName() = 0;
  // Makes the picture the current user's desktop wallpaper (morvath::sys::wallpaper::SetFromFile).
  virtual Status SetWallpaperFromFile(const std::string& path) = 0;
  // The computer's NetBIOS name: the key of its Win32_ComputerSystem object.
  virtual Result<std::string> GetNetBiosName() = 0;
};

// A network-management status code.
using NetApiStatus = uint32_t;

// The error of a non-zero status of the password change: the fixed text of
// the known codes, "Received unknown status code '%d'" otherwise.
Error NetApiStatusError(NetApiStatus status);

// ---------------------------------------------------------------- the seam
// Production: NewSystemAccountApi() (Win32 on Windows; elsewhere every call
// fails). Tests use a recording fake. Never called in a test under Wine:
// there NetUserSetInfo ends the process.
class AccountApi {
 public:
  virtual ~AccountApi() = default;
  // NetUserSetInfo(server, user, 1003, {password}, no parameter index); the
  // three texts end with their terminating zero.
  virtual NetApiStatus SetUserInfo1003(const std::u16string& server, const std::u16string& userName,
                                       const std::u16string& password) = 0;
  virtual Result<Account> LookupCurrentUser() = 0;
  virtual Result<std::string> CurrentWallpaperPath() = 0;
  virtual Result<std::string> HostName() = 0;
  virtual Status SetWallpaper(const std::string& path) = 0;
  virtual Result<std::string> NetBiosName() = 0;
};

std::shared_ptr<AccountApi> NewSystemAccountApi();

class StandardProvider : public Provider {
 public:
  StandardProvider();
  explicit StandardProvider(std::shared_ptr<AccountApi> api);

  Result<Account> GetCurrentUser() override;
  Result<std::string> GetCurrentWallpaperPath() override;
  Status SetPassword(const std::string& server, const std::string& userName, const std::string& password) override;
  Result<std::string> GetHostName() override;
  Status SetWallpaperFromFile(const std::string& path) override;
  Result<std::string> GetNetBiosName() override;

 private:
  std::shared_ptr<AccountApi> api_;
};

// Whether the calling thread's effective token is a member of BUILTIN\Administrators
// (deny-only entries honoured, so an unelevated administrator is not).
// Failures: "Failed to create BUILTIN/Administrators SID: %w", "Failed to check
// token membership: %w" (the answer is then false).
Result<bool> CheckRunAsAdmin();

// The two system calls of the check, replaceable in tests.
struct AdminCheckCalls {
  std::function<Result<std::vector<uint8_t>>()> CreateAdministratorsSid;
  std::function<Result<bool>(const std::vector<uint8_t>& sid)> IsMember;
};
Result<bool> CheckRunAsAdminWith(const AdminCheckCalls& calls);
// The calls of the running system.
AdminCheckCalls SystemAdminCheckCalls();

}  // namespace morvath::sys::user
