// The DER encodings of RSA keys: PKCS #1 private keys and PKIX
// (SubjectPublicKeyInfo) public keys.
#pragma once

#include <string>
#include <string_view>

#include "Sys/encryption/rsa_key.h"
#include "Types/error.h"

namespace morvath::sys::encryption {

// A two-prime PKCS #1 RSAPrivateKey. Other forms (PKCS #8, EC keys,
// multi-prime keys) are refused with an error that names them.
Result<RsaPrivateKey> ParsePkcs1PrivateKey(std::string_view der);
// The result holds the private key: wipe it after use.
std::string MarshalPkcs1PrivateKey(const RsaPrivateKey& key);

// A SubjectPublicKeyInfo. Keys of other algorithms that PKIX defines for
// public keys (EC, Ed25519, X25519, DSA) parse with their algorithm's name and
// no RSA numbers; an unknown algorithm is an error.
struct PkixPublicKey {
  std::string Algorithm;  // "RSA", "ECDSA", "Ed25519", "X25519", "DSA"
  RsaPublicKey Rsa;       // only for "RSA"
};
Result<PkixPublicKey> ParsePkixPublicKey(std::string_view der);
std::string MarshalPkixPublicKey(const RsaPublicKey& key);

}  // namespace morvath::sys::encryption
