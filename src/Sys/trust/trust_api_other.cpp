// Off Windows there is no signature verification: every file fails to verify.

#include "Sys/trust/trust.h"

namespace morvath::sys::trust {

namespace {

class UnsupportedTrustApi final : public TrustApi {
 public:
  Verdict Verify(const std::u16string&) override { return {}; }
};

}  // namespace

std::shared_ptr<TrustApi> NewSystemTrustApi() { return std::make_shared<UnsupportedTrustApi>(); }

}  // namespace morvath::sys::trust
