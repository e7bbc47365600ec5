// The host build has no system RSA; Windows uses rsa_cng_win.cpp.

#include "Sys/encryption/rsa.h"

namespace morvath::sys::encryption::rsa {

namespace {
Error Unsupported() { return Error("RSA operations are only available on Windows"); }
}  // namespace

Result<RsaPrivateKey> GenerateKey(unsigned) { return Fail(Unsupported()); }
Result<std::string> EncryptPkcs1v15(const RsaPublicKey&, std::string_view) { return Fail(Unsupported()); }
Result<std::string> DecryptPkcs1v15(const RsaPrivateKey&, std::string_view) { return Fail(Unsupported()); }

}  // namespace morvath::sys::encryption::rsa
