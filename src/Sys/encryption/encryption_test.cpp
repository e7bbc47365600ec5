#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sys/encryption/asn1.h"
#include "Sys/encryption/base64.h"
#include "Sys/encryption/encryption.h"
#include "Sys/encryption/pem.h"
#include "Sys/encryption/ssh_key.h"
#include "TestSupport/crypto_fixtures.h"
#include "TestSupport/fake_filesystem.h"

namespace morvath::sys::encryption {
namespace {

namespace fx = testing::cryptofixtures;
using ::testing::HasSubstr;

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string_view("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // Line ends are ignored, as in wrapped PEM bodies and pasted values.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n").value(), "foob");
}

TEST(Base64, RefusesDamagedTextWithThePosition) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"Zm9v*mFy", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 3"},   // no padding
      {"Zg=", "illegal base64 data at input byte 3"},   // half the padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v Zm9v", "illegal base64 data at input byte 4"},
      {"Zm-_", "illegal base64 data at input byte 2"},  // URL alphabet
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

TEST(Pem, FindsTheFirstWellFormedBlock) {
  const std::string body = std::string(fx::kRsa1024Public);
  // Leading text, a damaged block and a block whose END names another type
  // are passed over.
  const std::string text = "some notes\n-----BEGIN JUNK-----\n!!!!\n-----END JUNK-----\n" +
                           std::string("-----BEGIN A-----\nZm9v\n-----END B-----\n") + body;
  auto block = DecodeFirstPem(text);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->Type, "PUBLIC KEY");
  EXPECT_EQ(EncodePem(block->Type, block->Bytes), body);

  // Header lines, CRLF line ends and trailing blanks.
  auto withHeaders = DecodeFirstPem("-----BEGIN X-----\r\nProc-Type: 4,TEST\r\nInfo: y\r\n\r\nZm9v \r\n-----END X-----\r\n");
  ASSERT_TRUE(withHeaders.has_value());
  EXPECT_EQ(withHeaders->Bytes, "foo");

  for (std::string_view bad : {"", "no pem here", "-----BEGIN X-----\nZm9v\n", "-----BEGIN X-----\nZm9v\n-----END Y-----\n",
                               "-----BEGIN X\nZm9v\n-----END X-----\n"}) {
    EXPECT_FALSE(DecodeFirstPem(bad).has_value()) << bad;
  }
}

TEST(Pem, WrapsBodiesAt64Characters) {
  const std::string pem = EncodePem("T", std::string(100, 'x'));
  EXPECT_THAT(pem, ::testing::StartsWith("-----BEGIN T-----\n"));
  EXPECT_THAT(pem, ::testing::EndsWith("\n-----END T-----\n"));
  const size_t first = pem.find('\n') + 1;
  EXPECT_EQ(pem.find('\n', first) - first, 64u);
}

TEST(Asn1, Pkcs1PrivateKeyRoundTripsByteForByte) {
  auto block = DecodeFirstPem(fx::kRsa1024Pkcs1);
  ASSERT_TRUE(block.has_value());
  auto key = ParsePkcs1PrivateKey(block->Bytes);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->Public().Bits(), 1024u);
  EXPECT_EQ(key->E, std::string("\x01\x00\x01", 3));
  EXPECT_EQ(MarshalPkcs1PrivateKey(*key), block->Bytes);

  // Its public half is what openssl wrote for it.
  auto pub = DecodeFirstPem(fx::kRsa1024Public);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(MarshalPkixPublicKey(key->Public()), pub->Bytes);
  auto parsed = ParsePkixPublicKey(pub->Bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Algorithm, "RSA");
  EXPECT_EQ(parsed->Rsa, key->Public());
}

TEST(Asn1, PrivateKeysOfOtherFormsAreNamedInTheError) {
  const struct {
    std::string_view pem;
    std::string_view message;
  } cases[] = {
      {fx::kRsa1024Pkcs8, "PKCS #8"},
      {fx::kEcPrivate, "EC private key"},
      {fx::kRsa1024Public, "failed to parse PKCS #1 RSA private key"},
  };
  for (const auto& c : cases) {
    auto block = DecodeFirstPem(c.pem);
    ASSERT_TRUE(block.has_value());
    auto key = ParsePkcs1PrivateKey(block->Bytes);
    ASSERT_FALSE(key.has_value()) << c.message;
    EXPECT_THAT(key.error().Message(), HasSubstr(c.message));
  }
}

TEST(Asn1, DamagedDerIsRefused) {
  auto block = DecodeFirstPem(fx::kRsa1024Pkcs1);
  ASSERT_TRUE(block.has_value());
  const std::string& der = block->Bytes;
  const std::string damaged[] = {
      "",
      der.substr(0, der.size() - 1),                  // truncated
      der + std::string("\x00", 1),                   // trailing byte
      std::string("\x30\x80", 2) + der.substr(4),     // indefinite length
      std::string("\x31", 1) + der.substr(1),         // a SET, not a SEQUENCE
  };
  for (const auto& d : damaged) EXPECT_FALSE(ParsePkcs1PrivateKey(d).has_value());

  auto pub = DecodeFirstPem(fx::kRsa1024Public);
  ASSERT_TRUE(pub.has_value());
  EXPECT_FALSE(ParsePkixPublicKey(pub->Bytes.substr(0, 40)).has_value());
  EXPECT_FALSE(ParsePkixPublicKey(der).has_value());
}

TEST(ParseRsaPublicKeyFromPemStr, ReadsRsaAndRefusesOtherKeys) {
  auto key = ParseRsaPublicKeyFromPemStr(fx::kRsa1024Public);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->Bits(), 1024u);

  const struct {
    std::string_view pem;
    std::string_view message;
  } cases[] = {
      {fx::kEcPublic, "Key type is not RSA"},
      {fx::kEd25519Public, "Key type is not RSA"},
      {"", "Failed to parse PEM block containing the key"},
      {"-----BEGIN PUBLIC KEY-----\n%%%%\n-----END PUBLIC KEY-----\n", "Failed to parse PEM block containing the key"},
  };
  for (const auto& c : cases) {
    auto r = ParseRsaPublicKeyFromPemStr(c.pem);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // A parse error of the block's content comes back as the parser gave it.
  auto garbage = ParseRsaPublicKeyFromPemStr(EncodePem("PUBLIC KEY", "not der"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_THAT(garbage.error().Message(), HasSubstr("failed to parse PKIX public key"));
}

TEST(SshRsaToPublicKey, GivesThePkixKeyOpensslWrites) {
  auto pem = SshRsaToPublicKey(std::string(fx::kRsa1024Ssh) + " admin@example");
  ASSERT_TRUE(pem.has_value()) << pem.error().Message();
  EXPECT_EQ(*pem, fx::kRsa1024Public);
  auto key = ParseRsaPublicKeyFromPemStr(*pem);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Bits(), 1024u);
  // A line end after the data, as the metadata service may send it.
  EXPECT_TRUE(SshRsaToPublicKey(std::string(fx::kRsa1024Ssh) + "\n").has_value());
}

TEST(SshRsaToPublicKey, RefusesMalformedKeys) {
  const std::string data(fx::kRsa1024Ssh.substr(8));
  const std::string edData(fx::kEd25519Ssh.substr(12, fx::kEd25519Ssh.rfind(' ') - 12));
  const struct {
    std::string key;
    std::string message;
  } cases[] = {
      {"ssh-rsa", "Invalid key format; must contain at least two fields (keytype data [comment])"},
      {"", "Invalid key format; must contain at least two fields (keytype data [comment])"},
      {"ssh-dss " + data, "Key type said ssh-dss, but encoded format said ssh-rsa.  These should match!"},
      {"ssh-rsa " + edData, "Key type said ssh-rsa, but encoded format said ssh-ed25519.  These should match!"},
      {"ssh-ed25519 " + edData, "Unsupported key type ssh-ed25519: only ssh-rsa keys can be converted"},
      {"ssh-rsa not*base64", "illegal base64 data at input byte 3"},
      {"ssh-rsa " + Base64Encode(std::string("\x00\x00\x00\x07ssh-rsa\x00\x00\x00\x03\x01\x00\x01", 18)),
       "Invalid key data: too short to hold an RSA exponent and modulus"},
      {"ssh-rsa AAAA", "Invalid key data: too short to hold a key type"},
      // Two blanks make an empty data field.
      {"ssh-rsa  " + data, "Invalid key data: too short to hold a key type"},
  };
  for (const auto& c : cases) {
    auto r = SshRsaToPublicKey(c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().Message(), c.message) << c.key;
  }
}

TEST(IsValidSshRsaPublicKey, AcceptsRsaLinesOnly) {
  const std::string rsa(fx::kRsa1024Ssh);
  const struct {
    std::string line;
    bool valid;
  } good[] = {
      {rsa, true},
      {rsa + " admin@example", true},
      {"# a comment\n\n" + rsa + "\n", true},
      {"no-pty,command=\"echo a b\" " + rsa + " c", true},
      {"  " + rsa + "\r\n", true},
      {std::string(fx::kEd25519Ssh), false},
  };
  for (const auto& c : good) {
    auto r = IsValidSshRsaPublicKey(c.line);
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().Message();
    EXPECT_EQ(*r, c.valid) << c.line;
  }
  for (std::string_view bad : {"", "not a key", "ssh-rsa", "ssh-rsa AAAAB3NzaC1yc2E=", "# only a comment"}) {
    auto r = IsValidSshRsaPublicKey(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(IsValidSshRsaPublicKey("not a key").error().Message(), "ssh: no key found");
}

TEST(SshKey, WireFormRoundTripsAndTrailingDataIsRefused) {
  auto key = ParseRsaPublicKeyFromPemStr(fx::kRsa1024Public);
  ASSERT_TRUE(key.has_value());
  const std::string blob = MarshalSshRsaPublicKey(*key);
  EXPECT_EQ("ssh-rsa " + Base64Encode(blob), fx::kRsa1024Ssh);
  auto parsed = ParseSshPublicKey(blob);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Type, "ssh-rsa");
  EXPECT_EQ(parsed->Rsa, *key);
  EXPECT_EQ(ParseSshPublicKey(blob + "x").error().Message(), "ssh: trailing junk in public key");
  EXPECT_EQ(ParseSshPublicKey(blob.substr(0, 30)).error().Message(), "ssh: short read");
  // An even exponent cannot be an RSA key.
  RsaPublicKey even = *key;
  even.E = std::string("\x01\x00\x00", 3);
  EXPECT_EQ(ParseSshPublicKey(MarshalSshRsaPublicKey(even)).error().Message(), "ssh: incorrect exponent");
}

// ---- Key files: the steps before and after the RSA operation ----

TEST(GenerateRsaKeypairPem, NeverOverwritesAnExistingFile) {
  testing::FakeFileSystem fs;
  fs.AddFile(R"(C:\keys\key.pem)", "precious");
  auto r = GenerateRsaKeypairPem(fs, R"(C:\keys\key.pem)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "A private key file already exists at the destination.");
  EXPECT_EQ(fs.Contents(R"(C:\keys\key.pem)"), "precious");
  EXPECT_EQ(fs.CallCount("OpenFile"), 0);

  fs.FailNext("IsPathPresent", Error("access denied"));
  r = GenerateRsaKeypairPem(fs, R"(C:\keys\other.pem)");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("Failed to verify destination path: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("access denied"));
}

TEST(DecryptWithPrivatePem, ReportsEachStepAndKeepsTheFileOnFailure) {
  testing::FakeFileSystem fs;
  const std::string path = R"(C:\keys\key.pem)";

  auto missing = DecryptWithPrivatePem(fs, path, fx::kOpensslCiphertext);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("Failed to read the private key PEM file: "));
  EXPECT_TRUE(missing.error().IsNotExist());

  const struct {
    std::string key;
    std::string ciphertext;
    std::string message;
  } cases[] = {
      {std::string(fx::kRsa1024Pkcs1), "***", "Failed to decrypt using the private key PEM: illegal base64 data at input byte 0"},
      {"", std::string(fx::kOpensslCiphertext),
       "Failed to decrypt using the private key PEM: Failed to parse PEM block containing the key"},
      {"-----BEGIN RSA PRIVATE KEY-----\nnot base64!\n-----END RSA PRIVATE KEY-----\n", std::string(fx::kOpensslCiphertext),
       "Failed to decrypt using the private key PEM: Failed to parse PEM block containing the key"},
      {std::string(fx::kRsa1024Pkcs8), std::string(fx::kOpensslCiphertext), "PKCS #8"},
      {std::string(fx::kEcPrivate), std::string(fx::kOpensslCiphertext), "EC private key"},
  };
  for (const auto& c : cases) {
    fs.AddFile(path, c.key);
    auto r = DecryptWithPrivatePem(fs, path, c.ciphertext);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message));
    EXPECT_TRUE(fs.Exists(path)) << c.message;
  }
}

}  // namespace
}  // namespace morvath::sys::encryption
