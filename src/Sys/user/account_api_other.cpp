// Off Windows there are no local accounts: the provider still builds
// (portable code makes one), and every call through it fails.

#include "Sys/user/user.h"

namespace morvath::sys::user {

namespace {

Error Unsupported() { return Error("local accounts are not available on this platform"); }

class UnsupportedAccountApi final : public AccountApi {
 public:
  NetApiStatus SetUserInfo1003(const std::u16string&, const std::u16string&, const std::u16string&) override {
    return 50;  // ERROR_NOT_SUPPORTED
  }
  Result<Account> LookupCurrentUser() override { return Fail(Unsupported()); }
  Result<std::string> CurrentWallpaperPath() override { return Fail(Unsupported()); }
  Result<std::string> HostName() override { return Fail(Unsupported()); }
  Status SetWallpaper(const std::string&) override { return Fail(Unsupported()); }
  Result<std::string> NetBiosName() override { return Fail(Unsupported()); }
};

}  // namespace

std::shared_ptr<AccountApi> NewSystemAccountApi() { return std::make_shared<UnsupportedAccountApi>(); }

AdminCheckCalls SystemAdminCheckCalls() {
  return {[]() -> Result<std::vector<uint8_t>> { return Fail(Unsupported()); },
          [](const std::vector<uint8_t>&) -> Result<bool> { return Fail(Unsupported()); }};
}

}  // namespace morvath::sys::user
