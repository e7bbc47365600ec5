/*
 * Windows-only round trips for password encryption. A password encrypted with an SSH RSA public
 * key must decrypt with the matching PKCS#1 private key. A password encrypted with a freshly
 * generated key pair, stored in a fake file system, can be decrypted exactly once, after which the
 * key file is gone. The tests also pin the exact error texts for an oversized password, an already
 * existing key file and a missing key file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sys/encryption/encryption.h"
#include "Sys/password/password.h"
#include "TestSupport/crypto_fixtures.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/fake_logger.h"

namespace morvath::sys::password {
namespace {

namespace fx = testing::cryptofixtures;
using ::testing::StartsWith;

TEST(Encrypt, OnlyTheKeysOwnerCanReadThePassword) {
  testing::FakeLogger logger;
  // An empty password and non-ASCII UTF-8 text must survive byte for byte. The key line carries a
  // trailing comment and newline, which Encrypt must accept.
  const std::string passwords[] = {"Str0ng!Password", "", "Grüße-✓-1A!"};
  for (const std::string& password : passwords) {
    auto c = Encrypt(logger, password, std::string(fx::kRsa1024Ssh) + " admin@example\n");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto back = morvath::sys::encryption::DecryptWithPrivateKey(fx::kRsa1024Pkcs1, *c);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, password);
  }
  EXPECT_EQ(logger.Count(types::LogKind::kError), 0u);

  // A password too long for the key's padding is the encryption step's failure.
  auto tooLong = Encrypt(logger, std::string(200, 'p'), fx::kRsa1024Ssh);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(logger.Messages(types::LogKind::kError),
            std::vector<std::string>{"Failed to encrypt with public key. Error: message too long for RSA key size"});
}

TEST(KeyPair, StoredPasswordDecryptsExactlyOnce) {
  testing::FakeFileSystem fs;
  fs.AddDir(R"(C:\ProgramData\Morvath)");
  const std::string path = R"(C:\ProgramData\Morvath\key.pem)";
  const std::string password = "Admin-Passw0rd!";

  auto cipher = EncryptWithNewKeypair(fs, password, path);
  ASSERT_TRUE(cipher.has_value()) << cipher.error().Message();
  ASSERT_TRUE(fs.Exists(path));

  // A second generation to the same path is refused, so the key needed by the first cipher is not
  // overwritten.
  auto again = EncryptWithNewKeypair(fs, password, path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "Failed to generate an RSA key pair: A private key file already exists at the destination.");

  auto plain = DecryptUsingPEM(fs, *cipher, path);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, password);
  // Decryption deletes the key file, so the same cipher cannot be decrypted a second time.
  EXPECT_FALSE(fs.Exists(path));

  auto second = DecryptUsingPEM(fs, *cipher, path);
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(),
              StartsWith("Failed to decrypt the password using the private key PEM file: Failed to read the private key PEM file: "));
}

}  // namespace
}  // namespace morvath::sys::password
