/*
 * Makes random administrator passwords by keeping only the random bytes that fall in the password
 * alphabet. It checks passwords against length and character-class rules, and encrypts them with
 * RSA or decrypts them. ClassOf is the single classifier shared by generation and validation, so
 * the alphabet and the rules cannot drift apart. The key-pair and PEM forms only add context to
 * errors from the encryption module. The two Func variables are replaceable hooks that default to
 * the standard-file-system overloads.
 */
#include "Sys/password/password.h"

#include "Common/runner/random.h"
#include "Common/secret/secret.h"
#include "Sys/encryption/base64.h"
#include "Sys/encryption/encryption.h"
#include "Sys/encryption/rsa.h"
#include "Types/format.h"

namespace morvath::sys::password {

namespace {

// Bit flags, so a set of classes is their OR; kAll has all four bits set.
enum Class : unsigned { kLower = 1, kUpper = 2, kDigit = 4, kSpecial = 8, kAll = 15 };

// Gives exactly one class bit, or 0 for any byte outside the alphabet, including every byte at or
// above 0x80.
unsigned ClassOf(unsigned char c) {
  if (c >= 'a' && c <= 'z') return kLower;
  if (c >= 'A' && c <= 'Z') return kUpper;
  if (c >= '0' && c <= '9') return kDigit;
  if (c != 0 && kSpecialCharacters.find(static_cast<char>(c)) != std::string_view::npos) return kSpecial;
  return 0;
}

// Counts the set bits, for example kLower|kDigit (5) gives 2.
int ClassCount(unsigned classes) { return __builtin_popcount(classes); }

}  // namespace

Result<std::string> CreateWith(const RandomSource& random) {
  std::string block(kRandomBlockSize, '\0');
  // The block holds the password bytes, so it is wiped however the function returns.
  morvath::common::secret::WipeOnExit wipeBlock(block);
  std::string password;
  password.reserve(kLength);
  // Each attempt draws a fresh block; bytes from an earlier attempt are never reused.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (auto s = random(std::span<char>(block.data(), block.size())); !s) return Fail(s.error());
    unsigned classes = 0;
    password.clear();
    // About 75 of 256 byte values are usable, so a 1024-byte block yields roughly 300 candidates.
    // Falling short of 32 is rare; a missing class is the usual reason to retry.
    for (char b : block) {
      const unsigned cls = ClassOf(static_cast<unsigned char>(b));
      if (!cls) continue;
      password += b;
      classes |= cls;
      if (password.size() == kLength) break;
    }
    // Both conditions must hold; a full-length password lacking a class is discarded.
    if (password.size() == kLength && classes == kAll) return password;
  }
  // The partial password is wiped before the error so no near-secret is left in memory.
  morvath::common::secret::Wipe(password);
  return Fail(Errorf("the random source gave no usable password in %d attempts", kMaxAttempts));
}

Result<std::string> Create() {
  return CreateWith([](std::span<char> out) { return morvath::common::runner::FillRandom(out); });
}

Status ValidPasswordComplexity(std::string_view password) {
  // Length is counted in bytes, so non-ASCII bytes count toward it but add no class.
  if (password.size() < kMinPasswordLength) return Fail(Error("Invalid password. Password must be longer than 8 characters."));
  unsigned classes = 0;
  for (char c : password) classes |= ClassOf(static_cast<unsigned char>(c));
  // For example, "abcdefg1" has only lower-case letters and a digit, 2 classes, and is refused.
  if (ClassCount(classes) < 3)
    return Fail(Error(
        "Password is too simple. Please include an upper case letter, lower case letter, number, and special "
        "character."));
  return Ok();
}

Status ValidPassword(std::string_view userName, std::string_view password) {
  // Every text contains the empty one; an empty name says nothing about the password.
  if (!userName.empty() && password.find(userName) != std::string_view::npos)
    return Fail(Error("Invalid password. Password must not include username."));
  return ValidPasswordComplexity(password);
}

Result<std::string> Encrypt(types::Logger& logger, std::string_view password, std::string_view sshPublicKey) {
  logger.Info("Encrypt password.");
  // The public key passes through three steps: SSH key to PEM, PEM to key, then encryption. Only
  // the ciphertext is Base64-encoded.
  auto pem = morvath::sys::encryption::SshRsaToPublicKey(sshPublicKey);
  if (!pem) {
    logger.Errorf("Failed to convert %s key to public key: %w", "ssh-rsa", pem.error());
    return Fail(pem.error());
  }
  auto key = morvath::sys::encryption::ParseRsaPublicKeyFromPemStr(*pem);
  if (!key) {
    logger.Errorf("Failed to parse public key: %w", key.error());
    return Fail(key.error());
  }
  auto cipher = morvath::sys::encryption::rsa::EncryptPkcs1v15(*key, password);
  if (!cipher) {
    logger.Errorf("Failed to encrypt with public key. Error: %w", cipher.error());
    return Fail(cipher.error());
  }
  return morvath::sys::encryption::Base64Encode(*cipher);
}

namespace {

// Takes the key-generation result so that both overloads share one error wrapping; only the key's
// public half is used.
Result<std::string> EncryptWithKey(const Result<morvath::sys::encryption::RsaPrivateKey>& key, std::string_view password) {
  if (!key) return Fail(Errorf("Failed to generate an RSA key pair: %w", key.error()));
  auto cipher = morvath::sys::encryption::rsa::EncryptPkcs1v15(key->Public(), password);
  if (!cipher) return Fail(Errorf("Failed to encrypt the password: %w", cipher.error()));
  return morvath::sys::encryption::Base64Encode(*cipher);
}

// A success passes through unchanged; only failures gain context.
Result<std::string> DecryptedPassword(Result<std::string> plain) {
  if (!plain) return Fail(Errorf("Failed to decrypt the password using the private key PEM file: %w", plain.error()));
  return plain;
}

}  // namespace

Result<std::string> EncryptWithNewKeypair(types::FileSystem& fs, std::string_view password, const std::string& keyPath) {
  return EncryptWithKey(morvath::sys::encryption::GenerateRsaKeypairPem(fs, keyPath), password);
}

Result<std::string> EncryptWithNewKeypair(std::string_view password, const std::string& keyPath) {
  return EncryptWithKey(morvath::sys::encryption::GenerateRsaKeypairPem(keyPath), password);
}

Result<std::string> DecryptUsingPEM(types::FileSystem& fs, std::string_view ciphertext, const std::string& keyPath) {
  return DecryptedPassword(morvath::sys::encryption::DecryptWithPrivatePem(fs, keyPath, ciphertext));
}

Result<std::string> DecryptUsingPEM(std::string_view ciphertext, const std::string& keyPath) {
  return DecryptedPassword(morvath::sys::encryption::DecryptWithPrivatePem(keyPath, ciphertext));
}

EncryptWithNewKeypairFn EncryptWithNewKeypairFunc = [](std::string_view password, const std::string& keyPath) {
  return EncryptWithNewKeypair(password, keyPath);
};
DecryptUsingPEMFn DecryptUsingPEMFunc = [](std::string_view ciphertext, const std::string& keyPath) {
  return DecryptUsingPEM(ciphertext, keyPath);
};

}  // namespace morvath::sys::password
