/*
 * Trusts a DER certificate in the current user's Root store while the object lives.
 */
#include "TestSupport/temporary_root_win.h"

#include <fstream>
#include <iterator>

namespace morvath::testing {

TemporaryRoot::TemporaryRoot(const std::string& derPath) {
  std::ifstream in(derPath, std::ios::binary);
  der_.assign(std::istreambuf_iterator<char>(in), {});
  store_.reset(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
  // If the store cannot be opened, or the file is empty or unreadable, added_ stays empty and ok()
  // is false.
  if (!store_ || der_.empty()) return;
  PCCERT_CONTEXT added = nullptr;
  if (::CertAddEncodedCertificateToStore(store_.get(), X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, &added))
    added_.reset(added);
}

TemporaryRoot::~TemporaryRoot() {
  // CertDeleteCertificateFromStore frees the context it is given, hence release() so that added_
  // does not free it a second time.
  if (added_) ::CertDeleteCertificateFromStore(added_.release());
}

}  // namespace morvath::testing
