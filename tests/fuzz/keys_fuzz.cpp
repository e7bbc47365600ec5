// Key parsing: authorized-keys lines, SSH wire keys, PEM blocks, PKCS #1 and
// PKIX DER, Base64.
#include "Sys/encryption/asn1.h"
#include "Sys/encryption/base64.h"
#include "Sys/encryption/pem.h"
#include "Sys/encryption/ssh_key.h"
#include "fuzz.h"

using namespace morvath;
using namespace morvath::sys::encryption;

// Every parser gets the same bytes. Wherever one accepts, its result is marshalled back and parsed
// again, and both readings must agree; the authorized-key line parser is only run, not checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);

  (void)ParseAuthorizedKey(bytes);

  // Only keys that carry an Rsa part are round-tripped; other keys skip this block.
  if (auto key = ParseSshPublicKey(bytes); key && key->Rsa) {
    auto again = ParseSshPublicKey(MarshalSshRsaPublicKey(*key->Rsa));
    fuzz::Check(again.has_value() && again->Rsa == key->Rsa, "an SSH RSA key round-trips");
  }

  if (auto block = DecodeFirstPem(bytes)) {
    auto again = DecodeFirstPem(EncodePem(block->Type, block->Bytes));
    fuzz::Check(again.has_value() && again->Type == block->Type && again->Bytes == block->Bytes,
                "a PEM block round-trips");
  }

  // The key is compared through Public() and D rather than as a whole.
  if (auto priv = ParsePkcs1PrivateKey(bytes)) {
    auto again = ParsePkcs1PrivateKey(MarshalPkcs1PrivateKey(*priv));
    fuzz::Check(again.has_value() && again->Public() == priv->Public() && again->D == priv->D,
                "a PKCS #1 key round-trips");
  }

  if (auto pub = ParsePkixPublicKey(bytes); pub && pub->Algorithm == "RSA") {
    auto again = ParsePkixPublicKey(MarshalPkixPublicKey(pub->Rsa));
    fuzz::Check(again.has_value() && again->Rsa == pub->Rsa, "a PKIX RSA key round-trips");
  }

  // The decoded bytes are compared, not the input text, so accepted input that the encoder would
  // write differently still passes.
  if (auto decoded = Base64Decode(bytes)) {
    auto again = Base64Decode(Base64Encode(*decoded));
    fuzz::Check(again.has_value() && *again == *decoded, "Base64 round-trips");
  }
  return 0;
}
