// A throw-away root certificate trusted by the current user for the lifetime
// of the object, for tests that verify signatures made by test certificates.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "Common/win/unique_any_win.h"

namespace morvath::testing {

class TemporaryRoot {
 public:
  // `derPath`: the certificate in DER form.
  explicit TemporaryRoot(const std::string& derPath);
  ~TemporaryRoot();
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;
  bool ok() const { return static_cast<bool>(added_); }

 private:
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
  std::vector<BYTE> der_;
  morvath::common::win::UniqueAny<StoreTraits> store_;
  morvath::common::win::UniqueAny<CertTraits> added_;
};

}  // namespace morvath::testing
