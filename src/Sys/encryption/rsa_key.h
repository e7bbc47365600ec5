// RSA keys as big-endian unsigned numbers (no leading zero bytes; zero is
// the empty text), the form that DER, the SSH wire format and CNG's key
// blobs all convert from and to.
#pragma once

#include <cstddef>
#include <string>

#include "Common/secret/secret.h"

namespace morvath::sys::encryption {

// Number of significant bits of a big-endian unsigned number.
size_t BitLength(const std::string& magnitude);
// Drops leading zero bytes.
std::string TrimLeadingZeros(std::string_view magnitude);

struct RsaPublicKey {
  std::string N;  // modulus
  std::string E;  // public exponent
  size_t Bits() const { return BitLength(N); }
  // Size of a ciphertext (and of the modulus) in bytes.
  size_t Size() const { return (Bits() + 7) / 8; }
  bool operator==(const RsaPublicKey&) const = default;
};

// A two-prime RSA private key (PKCS #1). Its numbers are wiped when the key
// goes away.
struct RsaPrivateKey {
  std::string N, E, D, P, Q, Dp, Dq, Qinv;

  RsaPrivateKey() = default;
  RsaPrivateKey(const RsaPrivateKey&) = default;
  RsaPrivateKey(RsaPrivateKey&&) = default;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = default;
  RsaPrivateKey& operator=(RsaPrivateKey&&) = default;
  ~RsaPrivateKey() {
    for (std::string* s : {&N, &E, &D, &P, &Q, &Dp, &Dq, &Qinv}) morvath::common::secret::Wipe(*s);
  }

  RsaPublicKey Public() const { return RsaPublicKey{N, E}; }
};

}  // namespace morvath::sys::encryption
