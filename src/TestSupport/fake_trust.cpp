/*
 * VerifySignature returns false when told to fail; otherwise a path verifies only after Trust has
 * added it.
 */
#include "TestSupport/fake_trust.h"

namespace morvath::testing {

bool FakeTrustManager::VerifySignature(const std::string& path) {
  if (Record("VerifySignature", {path})) return false;
  std::lock_guard lock(mu_);
  return trusted_.contains(path);
}

void FakeTrustManager::Trust(const std::string& path) {
  std::lock_guard lock(mu_);
  trusted_.insert(path);
}

}  // namespace morvath::testing
