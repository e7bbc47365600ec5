// Whether a file carries a valid Authenticode signature, and from whom.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace morvath::sys::trust {

class Manager {
 public:
  virtual ~Manager() = default;
  // True only when the file's signature verifies under the generic
  // Authenticode policy (no revocation checks, MD2/MD4 hashes refused, no
  // user interface) AND the signing certificate is the expected signer's.
  // Nothing is logged.
  virtual bool VerifySignature(const std::string& path) = 0;
};

// The generic Authenticode verification action.
inline constexpr const char* kGenericVerifyV2 = "00AAC56B-CD44-11d0-8CC2-00C04FC295EE";
// WinTrustData settings.
inline constexpr uint32_t kUiNone = 2;
inline constexpr uint32_t kRevokeNone = 0;
inline constexpr uint32_t kChoiceFile = 1;
inline constexpr uint32_t kDisableMd2Md4 = 0x2000;

// ---------------------------------------------------------------- the seam
// Production: NewSystemTrustApi() (Win32 on Windows, wintrust bound from the
// system folder only; elsewhere every file fails to verify).
class TrustApi {
 public:
  virtual ~TrustApi() = default;
  struct Verdict {
    int32_t Result = -1;                // WinVerifyTrust's result; 0 = verified
    std::optional<std::string> Signer;  // the signing certificate's subject name, when verified
  };
  virtual Verdict Verify(const std::u16string& path) = 0;
};

std::shared_ptr<TrustApi> NewSystemTrustApi();

class Management : public Manager {
 public:
  // `expectedSigner` is the signing certificate's subject name (its simple
  // display name: the common name) that a file must carry to be trusted.
  // It is a setting of the caller; an empty one trusts no file at all.
  explicit Management(std::string expectedSigner);
  Management(std::string expectedSigner, std::shared_ptr<TrustApi> api);

  bool VerifySignature(const std::string& path) override;

 private:
  std::string expectedSigner_;
  std::shared_ptr<TrustApi> api_;
};

}  // namespace morvath::sys::trust
