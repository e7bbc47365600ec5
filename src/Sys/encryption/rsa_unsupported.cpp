// The host build has no system RSA; Windows uses rsa_cng_win.cpp.
#ifndef _WIN32

#include "Sys/encryption/rsa.h"

namespace morvath::encryption::rsa {

namespace {
Error Unsupported() { return Error("RSA operations are only available on Windows"); }
}  // namespace

Result<RsaPrivateKey> GenerateKey(unsigned) { return Fail(Unsupported()); }
Result<std::string> EncryptPkcs1v15(const RsaPublicKey&, std::string_view) { return Fail(Unsupported()); }
Result<std::string> DecryptPkcs1v15(const RsaPrivateKey&, std::string_view) { return Fail(Unsupported()); }

}  // namespace morvath::encryption::rsa

#endif
