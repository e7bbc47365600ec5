// morvath::sys::trust::Management with Wine's real WinVerifyTrust, on the files that
// trust_test.sh made in MORVATH_TRUST_FIXTURES: unsigned.exe, signed.exe
// (signed by "Morvath Test Signer", issued by the throw-away "Morvath Test
// Root" in root.cer) and tampered.exe (signed.exe with one code byte changed).
#include <gtest/gtest.h>

#include <cstdlib>

#include "Sys/trust/trust.h"
#include "TestSupport/temporary_root_win.h"

namespace morvath::sys::trust {
namespace {

constexpr char kSigner[] = "Morvath Test Signer";

std::string Fixture(const char* name) {
  const char* dir = std::getenv("MORVATH_TRUST_FIXTURES");
  return std::string(dir ? dir : "") + "\\" + name;
}

TEST(TrustLiveTest, UnsignedMissingAndTamperedProgramsAreNotTrusted) {
  ASSERT_NE(std::getenv("MORVATH_TRUST_FIXTURES"), nullptr) << "run through trust_test.sh";
  Management trust(kSigner);
  EXPECT_FALSE(trust.VerifySignature(Fixture("unsigned.exe")));
  EXPECT_FALSE(trust.VerifySignature(Fixture("no-such-file.exe")));
  EXPECT_FALSE(trust.VerifySignature(Fixture("tampered.exe")));
  // Wine's policy accepts a chain to a root nobody trusts (Windows does not),
  // so only the signer check keeps such a file out here.
  EXPECT_FALSE(Management("Somebody Else").VerifySignature(Fixture("signed.exe")));
}

TEST(TrustLiveTest, ATrustedSignatureCountsOnlyFromTheExpectedSigner) {
  morvath::testing::TemporaryRoot root(Fixture("root.cer"));
  ASSERT_TRUE(root.ok()) << "could not add the test root: " << ::GetLastError();
  EXPECT_TRUE(Management(kSigner).VerifySignature(Fixture("signed.exe")));
  EXPECT_FALSE(Management("Somebody Else").VerifySignature(Fixture("signed.exe")));
  EXPECT_FALSE(Management("").VerifySignature(Fixture("signed.exe")));
  // With the root trusted, only the changed byte makes the difference.
  EXPECT_FALSE(Management(kSigner).VerifySignature(Fixture("tampered.exe")));
  EXPECT_FALSE(Management(kSigner).VerifySignature(Fixture("unsigned.exe")));
}

}  // namespace
}  // namespace morvath::sys::trust
