// Off Windows there are no logons: the manager still builds (portable code
// makes one), and every call through it fails.

#include "Sys/runasuser/runasuser.h"

namespace morvath::sys::runasuser {

namespace {

Error Unsupported() { return Error("logons are not available on this platform"); }

class UnsupportedLogonApi final : public LogonApi {
 public:
  Result<types::OwnedHandle> LogonUser(const std::optional<std::u16string>&,
                                       const std::optional<std::u16string>&) override {
    return Fail(Unsupported());
  }
  Status LoadUserProfile(Handle, ProfileInfo&) override { return Fail(Unsupported()); }
  Result<types::OwnedHandle> CreateEnvironmentBlock(Handle) override { return Fail(Unsupported()); }
  Result<Started> CreateProcessAsUser(Handle, const std::u16string&, const std::u16string&, Handle) override {
    return Fail(Unsupported());
  }
};

}  // namespace

std::shared_ptr<LogonApi> NewSystemLogonApi() { return std::make_shared<UnsupportedLogonApi>(); }

}  // namespace morvath::sys::runasuser
