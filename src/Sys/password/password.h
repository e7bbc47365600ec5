// The administrator password: making a random one, the rules a password must
// meet, and its encryption (with the instance's SSH public key for the serial
// console, or with a new key file for a password stored in the agent
// configuration). Plain functions; none keeps state.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "Types/error.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::sys::password {

inline constexpr size_t kLength = 32;
// Bytes drawn from the random source for one attempt.
inline constexpr size_t kRandomBlockSize = 1024;
// Attempts before a random source is taken to be broken. A working source
// needs a second attempt about once in 300 passwords.
inline constexpr int kMaxAttempts = 100;
// The special characters of the alphabet and of the rules.
inline constexpr std::string_view kSpecialCharacters = "!$%&()*-.;=?@";

// Fills the whole buffer with random bytes.
using RandomSource = std::function<Status(std::span<char>)>;

// 32 characters from the 75-character alphabet (letters, digits, the 13
// specials), at least one of each class, from the system's random source.
Result<std::string> Create();
// The same from the given source.
Result<std::string> CreateWith(const RandomSource& random);

// The shortest password the rules accept, in bytes.
inline constexpr size_t kMinPasswordLength = 8;

// At least kMinPasswordLength bytes, and at least three of: upper-case
// letter, lower-case letter, digit, special character.
Status ValidPasswordComplexity(std::string_view password);
// ValidPasswordComplexity, and the password must not contain the user name
// (case-sensitive). An empty user name is not looked for.
Status ValidPassword(std::string_view userName, std::string_view password);

// The password encrypted (RSA, PKCS #1 v1.5) with an "ssh-rsa ..." public key,
// in standard Base64. Logs each failure once.
Result<std::string> Encrypt(types::Logger& logger, std::string_view password, std::string_view sshPublicKey);

// Writes a new key file at keyPath and gives the password encrypted with it.
// The forms without a file system use the standard one.
Result<std::string> EncryptWithNewKeypair(types::FileSystem& fs, std::string_view password, const std::string& keyPath);
Result<std::string> EncryptWithNewKeypair(std::string_view password, const std::string& keyPath);

// Decrypts with the key file, which is deleted afterwards.
Result<std::string> DecryptUsingPEM(types::FileSystem& fs, std::string_view ciphertext, const std::string& keyPath);
Result<std::string> DecryptUsingPEM(std::string_view ciphertext, const std::string& keyPath);

// What callers call (the forms on the standard file system); tests of the
// callers put their own functions here.
using EncryptWithNewKeypairFn =
    std::function<Result<std::string>(std::string_view password, const std::string& keyPath)>;
using DecryptUsingPEMFn = std::function<Result<std::string>(std::string_view ciphertext, const std::string& keyPath)>;
extern EncryptWithNewKeypairFn EncryptWithNewKeypairFunc;
extern DecryptUsingPEMFn DecryptUsingPEMFunc;

}  // namespace morvath::sys::password
