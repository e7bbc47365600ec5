// A throw-away root certificate trusted by the current user for a test's
// lifetime only (tests that check signatures made with a test certificate).
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "Common/win/unique_any_win.h"

namespace morvath::testing {

struct CertStoreTraits {
  using Type = HCERTSTORE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::CertCloseStore(h, 0); }
};
struct CertContextTraits {
  using Type = PCCERT_CONTEXT;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::CertFreeCertificateContext(h); }
};

// Puts the DER certificate file `derPath` into the user's root store and
// takes it out again when the object goes.
class TemporaryRoot {
 public:
  explicit TemporaryRoot(const std::string& derPath);
  ~TemporaryRoot();
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;
  bool ok() const { return static_cast<bool>(added_); }

 private:
  std::vector<BYTE> der_;
  morvath::common::win::UniqueAny<CertStoreTraits> store_;
  morvath::common::win::UniqueAny<CertContextTraits> added_;
};

}  // namespace morvath::testing
