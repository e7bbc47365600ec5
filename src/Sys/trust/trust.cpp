#include "Sys/trust/trust.h"

#include "Common/text/utf.h"

namespace morvath::sys::trust {

Management::Management(std::string expectedSigner) : Management(std::move(expectedSigner), NewSystemTrustApi()) {}

Management::Management(std::string expectedSigner, std::shared_ptr<TrustApi> api)
    : expectedSigner_(std::move(expectedSigner)), api_(std::move(api)) {}

bool Management::VerifySignature(const std::string& path) {
  // A valid signature by anybody is not enough to run a downloaded program:
  // with no expected signer configured, nothing is trusted.
  if (expectedSigner_.empty()) return false;
  if (path.find('\0') != std::string::npos || !morvath::common::text::IsValidUtf8(path)) return false;
  const TrustApi::Verdict verdict = api_->Verify(morvath::common::text::Utf8ToUtf16Lossy(path));
  if (verdict.Result != 0) return false;
  return verdict.Signer && *verdict.Signer == expectedSigner_;
}

}  // namespace morvath::sys::trust
