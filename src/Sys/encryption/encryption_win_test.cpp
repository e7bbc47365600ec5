/*
 * Tests the RSA layer against the system cryptography, and the key-file flow against a fake file
 * system. The first three tests cover three cases: decrypting a ciphertext produced elsewhere,
 * round trips with fresh random padding plus the length limit, and damaged ciphertext failing with
 * an "RSA decryption error" message. The key-file tests generate a PEM key into a fake folder and
 * decrypt with it once. They check that the file is then removed, is never overwritten, is not
 * left behind when writing fails, and that no plaintext is returned when removal fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sys/encryption/asn1.h"
#include "Sys/encryption/base64.h"
#include "Sys/encryption/encryption.h"
#include "Sys/encryption/pem.h"
#include "Sys/encryption/rsa.h"
#include "TestSupport/crypto_fixtures.h"
#include "TestSupport/fake_filesystem.h"

namespace morvath::sys::encryption {
namespace {

namespace fx = testing::cryptofixtures;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RsaCng, DecryptsWhatOpensslEncrypted) {
  auto plain = DecryptWithPrivateKey(fx::kRsa1024Pkcs1, fx::kOpensslCiphertext);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, fx::kOpensslPlaintext);
}

TEST(RsaCng, EncryptionRoundTripsAndIsRandomised) {
  auto key = ParseRsaPublicKeyFromPemStr(fx::kRsa1024Public);
  ASSERT_TRUE(key.has_value());
  // The longest message is 117 bytes: a 1024-bit key gives k = 128, and 128 minus the 11 bytes of
  // PKCS #1 v1.5 overhead leaves 117. The non-ASCII text checks that the bytes pass through
  // unchanged.
  const std::string messages[] = {"", "x", "Grüße ✓ p@ss", std::string(117, 'm')};
  for (const std::string& message : messages) {
    auto c1 = morvath::sys::encryption::rsa::EncryptPkcs1v15(*key, message);
    auto c2 = morvath::sys::encryption::rsa::EncryptPkcs1v15(*key, message);
    ASSERT_TRUE(c1.has_value()) << c1.error().Message();
    ASSERT_TRUE(c2.has_value());
    // Every ciphertext has the modulus size, 128 bytes, even for the empty message.
    EXPECT_EQ(c1->size(), 128u);
    EXPECT_NE(*c1, *c2);  // fresh padding each time
    // DecryptWithPrivateKey takes Base64 text, so the raw ciphertext is encoded first.
    auto back = DecryptWithPrivateKey(fx::kRsa1024Pkcs1, Base64Encode(*c1));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, message);
  }
  // 118 bytes leave no room for the padding of a 1024-bit key.
  auto tooLong = morvath::sys::encryption::rsa::EncryptPkcs1v15(*key, std::string(118, 'm'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "message too long for RSA key size");
}

TEST(RsaCng, DamagedCiphertextIsADecryptionError) {
  auto raw = Base64Decode(fx::kOpensslCiphertext);
  ASSERT_TRUE(raw.has_value());
  std::string flipped = *raw;
  flipped[5] ^= 0x40;
  // Three damaged forms: one bit flipped in byte 5, the ciphertext one byte short (127 bytes, no
  // longer the key size), and an empty string.
  for (const std::string& c : {flipped, raw->substr(1), std::string()}) {
    auto r = DecryptWithPrivateKey(fx::kRsa1024Pkcs1, Base64Encode(c));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), StartsWith("RSA decryption error"));
  }
}

// One 4096-bit key serves the whole key-file story (generating it is slow).
TEST(KeyFile, GeneratedFileDecryptsOnceAndIsNeverOverwritten) {
  testing::FakeFileSystem fs;
  fs.AddDir(R"(C:\ProgramData\Keys)");
  const std::string path = R"(C:\ProgramData\Keys\key.pem)";

  // The key is written to the path and also returned; its exponent is expected to be 65537 as
  // three big-endian bytes.
  auto key = GenerateRsaKeypairPem(fs, path);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->Public().Bits(), kKeyFileBits);
  EXPECT_EQ(key->E, std::string("\x01\x00\x01", 3));
  EXPECT_EQ(fs.ModeOf(path), 0700u);

  auto text = fs.Contents(path);
  ASSERT_TRUE(text.has_value());
  auto block = DecodeFirstPem(*text);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->Type, "RSA PRIVATE KEY");
  // The file's body is parsed back as PKCS #1 to show it holds the same public key as the returned
  // one.
  auto parsed = ParsePkcs1PrivateKey(block->Bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Public(), key->Public());

  // Generating again on an existing path fails and leaves the file's text as it was.
  auto again = GenerateRsaKeypairPem(fs, path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(fs.Contents(path), text);

  auto cipher = morvath::sys::encryption::rsa::EncryptPkcs1v15(key->Public(), "secret");
  ASSERT_TRUE(cipher.has_value());
  // Decrypting through the file consumes it: the file is gone afterwards, so the second attempt
  // fails at the read step.
  auto plain = DecryptWithPrivatePem(fs, path, Base64Encode(*cipher));
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, "secret");
  EXPECT_FALSE(fs.Exists(path));

  auto second = DecryptWithPrivatePem(fs, path, Base64Encode(*cipher));
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(), StartsWith("Failed to read the private key PEM file: "));
}

TEST(KeyFile, FailuresAfterTheKeyIsMadeLeaveNoFileBehind) {
  testing::FakeFileSystem fs;
  const std::string path = R"(C:\keys\key.pem)";
  fs.AddDir(R"(C:\keys)");
  // FailNext makes the next WriteString fail, so generation fails after the key exists; the path
  // must not exist afterwards.
  fs.FailNext("WriteString", Error("disk full"));
  auto r = GenerateRsaKeypairPem(fs, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Failed to write private key PEM to file: disk full");
  EXPECT_FALSE(fs.Exists(path));

  // The plaintext is not handed out when the key file cannot be removed.
  fs.AddFile(path, fx::kRsa1024Pkcs1);
  // Removal after a successful decryption is made to fail; the result is the removal error, not
  // the plaintext.
  fs.FailNext("Delete", Error("sharing violation"));
  auto d = DecryptWithPrivatePem(fs, path, fx::kOpensslCiphertext);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "Failed to remove the private key PEM file: sharing violation");
}

}  // namespace
}  // namespace morvath::sys::encryption
