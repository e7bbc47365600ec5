// The RSA operations themselves, done by the system's cryptography (CNG on
// Windows). Elsewhere every call fails: the portable code around them is
// tested natively, the operations under Windows.
#pragma once

#include <string>
#include <string_view>

#include "Sys/encryption/rsa_key.h"
#include "Types/error.h"

namespace morvath::sys::encryption::rsa {

// A new two-prime key of `bits` bits from the system's random source.
Result<RsaPrivateKey> GenerateKey(unsigned bits);

// RSAES-PKCS1-v1_5 with random padding; the ciphertext has the modulus' size.
Result<std::string> EncryptPkcs1v15(const RsaPublicKey& key, std::string_view plaintext);

// The plaintext of a PKCS #1 v1.5 ciphertext. Holds a secret: wipe it after use.
Result<std::string> DecryptPkcs1v15(const RsaPrivateKey& key, std::string_view ciphertext);

// PKCS #1 v1.5 padding needs 11 bytes of the modulus.
inline constexpr size_t kPkcs1v15Overhead = 11;

}  // namespace morvath::sys::encryption::rsa
