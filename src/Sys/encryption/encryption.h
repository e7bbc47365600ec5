// RSA key files and public-key conversions for the administrator password:
// the key-file pair that protects a stored password, and the instance's SSH
// public key as an RSA key. Plain functions; none keeps state.
#pragma once

#include <string>
#include <string_view>

#include "Sys/encryption/rsa_key.h"
#include "Types/error.h"
#include "Types/filesystem.h"

namespace morvath::sys::encryption {

// Size of the keys that protect a stored password.
inline constexpr unsigned kKeyFileBits = 4096;

// Makes a new 4096-bit key and writes it as a PKCS #1 PEM file ("RSA PRIVATE
// KEY") with mode 0700. An existing file is never overwritten. The overload
// without a file system uses the standard one.
Result<RsaPrivateKey> GenerateRsaKeypairPem(types::FileSystem& fs, const std::string& path);
Result<RsaPrivateKey> GenerateRsaKeypairPem(const std::string& path);

// Decrypts standard-Base64 PKCS #1 v1.5 ciphertext with the first PEM block of
// `keyPem` (a PKCS #1 RSA private key). The result is a secret: wipe it.
Result<std::string> DecryptWithPrivateKey(std::string_view keyPem, std::string_view ciphertext);

// As DecryptWithPrivateKey with the key file's text; the key file is deleted
// after a successful decryption, so a stored password can be read only once.
Result<std::string> DecryptWithPrivatePem(types::FileSystem& fs, const std::string& path, std::string_view ciphertext);
Result<std::string> DecryptWithPrivatePem(const std::string& path, std::string_view ciphertext);

// The RSA key of the first PEM block, which holds a PKIX public key (its label
// is not looked at).
Result<RsaPublicKey> ParseRsaPublicKeyFromPemStr(std::string_view pem);

// Whether the first authorized-keys entry of `line` is an "ssh-rsa" key; a
// text that is no entry is an error.
Result<bool> IsValidSshRsaPublicKey(std::string_view line);

// "ssh-rsa BASE64 [comment]" -> a "PUBLIC KEY" PEM block of its PKIX form.
Result<std::string> SshRsaToPublicKey(std::string_view key);

}  // namespace morvath::sys::encryption
