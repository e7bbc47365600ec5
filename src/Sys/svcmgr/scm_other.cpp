// Off Windows there is no Service Control Manager: the provider still builds
// (portable code makes one), and every call through it fails.

#include "Sys/svcmgr/svcmgr.h"

namespace morvath::sys::svcmgr {

namespace {

class UnsupportedScm final : public Scm {
 public:
  Result<std::unique_ptr<ScmManager>> Connect(uint32_t) override {
    return Fail(Error("the service manager is not available on this platform"));
  }
};

}  // namespace

std::shared_ptr<Scm> NewSystemScm() { return std::make_shared<UnsupportedScm>(); }

}  // namespace morvath::sys::svcmgr
