/*
 * Keeps a fake user's account, host name, NetBIOS name, wallpaper path and set passwords in
 * memory, under one mutex. Each provider call first passes through Record and returns an injected
 * error before any state is read or changed. The setters and PasswordOf are not recorded.
 * SetWallpaperFromFile changes the path that GetCurrentWallpaperPath returns.
 */
#include "TestSupport/fake_user.h"

#include "Common/text/ascii.h"

namespace morvath::testing {

Result<morvath::sys::user::Account> FakeUserProvider::GetCurrentUser() {
  if (auto err = Record("GetCurrentUser")) return Fail(*err);
  std::lock_guard lock(mu_);
  return account_;
}

Result<std::string> FakeUserProvider::GetCurrentWallpaperPath() {
  if (auto err = Record("GetCurrentWallpaperPath")) return Fail(*err);
  std::lock_guard lock(mu_);
  return wallpaper_;
}

Status FakeUserProvider::SetPassword(const std::string& server, const std::string& userName,
                                     const std::string& password) {
  // Only the server and user name are recorded, so passwords stay out of the recorded arguments.
  if (auto err = Record("SetPassword", {server, userName})) return Fail(*err);
  std::lock_guard lock(mu_);
  // The key is server and user name joined by a backslash; setting the same pair again replaces
  // the password.
  passwords_[server + "\\" + userName] = password;
  return Ok();
}

Result<std::string> FakeUserProvider::GetHostName() {
  if (auto err = Record("GetHostName")) return Fail(*err);
  std::lock_guard lock(mu_);
  return hostName_;
}

Status FakeUserProvider::SetWallpaperFromFile(const std::string& path) {
  if (auto err = Record("SetWallpaperFromFile", {path})) return Fail(*err);
  std::lock_guard lock(mu_);
  wallpaper_ = path;
  return Ok();
}

Result<std::string> FakeUserProvider::GetNetBiosName() {
  if (auto err = Record("GetNetBiosName")) return Fail(*err);
  std::lock_guard lock(mu_);
  if (netBiosName_) return *netBiosName_;
  // With no name set, the NetBIOS name is the first 15 characters of the host name in upper case.
  // For example, "build-machine-01" gives "BUILD-MACHINE-0".
  return morvath::common::text::ToUpperAscii(hostName_.substr(0, 15));
}

void FakeUserProvider::SetHostName(std::string name) {
  std::lock_guard lock(mu_);
  hostName_ = std::move(name);
}

void FakeUserProvider::SetNetBiosName(std::string name) {
  std::lock_guard lock(mu_);
  // Once set, this name is returned in place of the derived one.
  netBiosName_ = std::move(name);
}

void FakeUserProvider::SetCurrentUser(morvath::sys::user::Account account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}

void FakeUserProvider::SetWallpaperPath(std::string path) {
  std::lock_guard lock(mu_);
  wallpaper_ = std::move(path);
}

std::optional<std::string> FakeUserProvider::PasswordOf(const std::string& server, const std::string& userName) const {
  std::lock_guard lock(mu_);
  // The key is built the same way as in SetPassword, so only an exact server and user pair
  // matches.
  auto it = passwords_.find(server + "\\" + userName);
  if (it == passwords_.end()) return std::nullopt;
  return it->second;
}

}  // namespace morvath::testing
