/*
 * Turns network-management status codes into errors, and implements StandardProvider by forwarding
 * each request to its AccountApi. SetPassword converts all three texts to NUL-terminated UTF-16
 * first. It makes the system call only when all three conversions succeed, and maps a non-zero
 * status through NetApiStatusError. The administrator check runs its two replaceable calls in
 * order and wraps each failure with its own prefix.
 */
#include "Sys/user/user.h"

#include <cstring>

#include "Common/secret/secret.h"
#include "Common/text/utf.h"
#include "Types/format.h"

namespace morvath::sys::user {

namespace {

struct KnownStatus {
  NetApiStatus code;
  const char* text;
};

// The texts match the strings the tests expect, word for word. Codes not listed fall through to
// the generic message.
constexpr KnownStatus kKnownStatuses[] = {
    {5, "The user does not have access to the requested information."},
    {87, "One of the function parameters is invalid."},
    {2203, "The share name or password is invalid."},
    {2221, "The user name could not be found."},
    {2226, "The operation is allowed only on the primary domain controller of the domain."},
    {2234,
     "The operation is not allowed on specified special groups, which are user groups, admin groups, local groups, "
     "or guest groups."},
    {2245,
     "The password is shorter than required. (The password could also be too long, be too recent in its change "
     "history, not have enough unique characters, or not meet another password policy requirement.)"},
    {2351, "The computer name is invalid."},
    {2452, "The operation is not allowed on the last administrative account."},
};

}  // namespace

// This is a linear search of the table. In every case the status is kept as the error's code. For
// example, 1326 is not listed and yields "Received unknown status code '1326'" with code 1326.
Error NetApiStatusError(NetApiStatus status) {
  for (const KnownStatus& s : kKnownStatuses)
    if (s.code == status) return Error::WithCode(s.text, status);
  return Error::WithCode(Sprintf("Received unknown status code '%d'", status), status);
}

// The default constructor binds to the platform's system API: Win32 on Windows, a failing one
// elsewhere.
StandardProvider::StandardProvider() : StandardProvider(NewSystemAccountApi()) {}
StandardProvider::StandardProvider(std::shared_ptr<AccountApi> api) : api_(std::move(api)) {}

Result<Account> StandardProvider::GetCurrentUser() { return api_->LookupCurrentUser(); }

Result<std::string> StandardProvider::GetCurrentWallpaperPath() { return api_->CurrentWallpaperPath(); }

Result<std::string> StandardProvider::GetHostName() { return api_->HostName(); }

Status StandardProvider::SetWallpaperFromFile(const std::string& path) { return api_->SetWallpaper(path); }

Result<std::string> StandardProvider::GetNetBiosName() { return api_->NetBiosName(); }

Status StandardProvider::SetPassword(const std::string& server, const std::string& userName,
                                     const std::string& password) {
  auto wServer = morvath::common::text::Utf16WithTerminator(server);
  // A text that cannot be converted, such as one with an embedded NUL, ends the call here, before
  // the API is reached.
  if (!wServer) return Fail(Errorf("Failed to encode password: %w", wServer.error()));
  auto wUser = morvath::common::text::Utf16WithTerminator(userName);
  if (!wUser) return Fail(Errorf("Failed to encode password: %w", wUser.error()));
  auto wPassword = morvath::common::text::Utf16WithTerminator(password);
  if (!wPassword) return Fail(Errorf("Failed to encode password: %w", wPassword.error()));
  // The wipe is declared after the conversion succeeds. It clears the UTF-16 password copy on
  // every later return, including after a failed status.
  morvath::common::secret::WipeOnExit wipe(*wPassword);
  const NetApiStatus status = api_->SetUserInfo1003(*wServer, *wUser, *wPassword);
  // Only status 0 counts as success; any other value becomes an error carrying that code.
  if (status != 0) return Fail(NetApiStatusError(status));
  return Ok();
}

Result<bool> CheckRunAsAdminWith(const AdminCheckCalls& calls) {
  auto sid = calls.CreateAdministratorsSid();
  // When the SID cannot be made, IsMember is never called.
  if (!sid) return Fail(Errorf("Failed to create BUILTIN/Administrators SID: %w", sid.error()));
  auto member = calls.IsMember(*sid);
  if (!member) return Fail(Errorf("Failed to check token membership: %w", member.error()));
  return *member;
}

Result<bool> CheckRunAsAdmin() { return CheckRunAsAdminWith(SystemAdminCheckCalls()); }

}  // namespace morvath::sys::user
