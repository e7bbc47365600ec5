// A user provider for tests: a configurable current account and wallpaper
// path, and the passwords set, kept per server\user. Every call is recorded
// (args: SetPassword records server and user name, never the password) and
// any operation can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Sys/user/user.h"
#include "TestSupport/call_recorder.h"

namespace morvath::testing {

class FakeUserProvider : public morvath::sys::user::Provider, public CallRecorder {
 public:
  Result<morvath::sys::user::Account> GetCurrentUser() override;
  Result<std::string> GetCurrentWallpaperPath() override;
  Status SetPassword(const std::string& server, const std::string& userName, const std::string& password) override;
  Result<std::string> GetHostName() override;
  // Recorded with the path; the path also becomes the current wallpaper.
  Status SetWallpaperFromFile(const std::string& path) override;
  Result<std::string> GetNetBiosName() override;

  void SetCurrentUser(morvath::sys::user::Account account);
  void SetWallpaperPath(std::string path);
  void SetHostName(std::string name);
  // The NetBIOS name; unset, it is the host name cut to 15 bytes in upper case.
  void SetNetBiosName(std::string name);
  // The last password set for the user on the server.
  std::optional<std::string> PasswordOf(const std::string& server, const std::string& userName) const;

 private:
  mutable std::mutex mu_;
  morvath::sys::user::Account account_{"S-1-5-18", "S-1-5-18", "NT AUTHORITY\\SYSTEM", "SYSTEM",
                         "C:\\Windows\\system32\\config\\systemprofile"};
  std::string wallpaper_;
  std::string hostName_ = "TALVERN-TEST";
  std::optional<std::string> netBiosName_;
  std::map<std::string, std::string> passwords_;
};

}  // namespace morvath::testing
