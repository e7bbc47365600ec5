// morvath::sys::trust::Management with Wine's real WinVerifyTrust, on the files that
// trust_test.sh made in MORVATH_TRUST_FIXTURES: unsigned.exe, signed.exe
// (signed by "Morvath Test Signer", issued by the throw-away "Morvath Test
// Root" in root.cer) and tampered.exe (signed.exe with one code byte changed).
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "Common/win/unique_any_win.h"
#include "Sys/trust/trust.h"

namespace morvath::sys::trust {
namespace {

constexpr char kSigner[] = "Morvath Test Signer";

std::string Fixture(const char* name) {
  const char* dir = std::getenv("MORVATH_TRUST_FIXTURES");
  return std::string(dir ? dir : "") + "\\" + name;
}

struct StoreTraits {
  using Type = HCERTSTORE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::CertCloseStore(h, 0); }
};
struct CertTraits {
  using Type = PCCERT_CONTEXT;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::CertFreeCertificateContext(h); }
};

// Puts the throw-away root into the user's root store for the test's lifetime.
class TemporaryRoot {
 public:
  TemporaryRoot() {
    std::ifstream in(Fixture("root.cer"), std::ios::binary);
    der_.assign(std::istreambuf_iterator<char>(in), {});
    store_.reset(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    if (!store_ || der_.empty()) return;
    PCCERT_CONTEXT added = nullptr;
    if (::CertAddEncodedCertificateToStore(store_.get(), X509_ASN_ENCODING, der_.data(),
                                           static_cast<DWORD>(der_.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added))
      added_.reset(added);
  }
  ~TemporaryRoot() {
    if (added_) ::CertDeleteCertificateFromStore(added_.release());
  }
  bool ok() const { return static_cast<bool>(added_); }

 private:
  std::vector<BYTE> der_;
  morvath::common::win::UniqueAny<StoreTraits> store_;
  morvath::common::win::UniqueAny<CertTraits> added_;
};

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
  TemporaryRoot root;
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
