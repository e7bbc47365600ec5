#include "Sys/encryption/encryption.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "Common/fs/standard_files.h"
#include "Common/secret/secret.h"
#include "Sys/encryption/asn1.h"
#include "Sys/encryption/base64.h"
#include "Sys/encryption/pem.h"
#include "Sys/encryption/rsa.h"
#include "Sys/encryption/ssh_key.h"
#include "Types/format.h"

namespace morvath::sys::encryption {

namespace {

constexpr std::string_view kPrivateKeyLabel = "RSA PRIVATE KEY";
constexpr std::string_view kPublicKeyLabel = "PUBLIC KEY";
constexpr uint32_t kKeyFileMode = 0700;

const char kNoPemBlock[] = "Failed to parse PEM block containing the key";

// Creates the file exclusively, so that a file appearing after the presence
// check is not overwritten either. A partly written file is removed again.
Status WriteNewFile(types::FileSystem& fs, const std::string& path, std::string_view bytes) {
  auto file = fs.OpenFile(path, types::kWriteOnly | types::kCreate | types::kExclusive, kKeyFileMode);
  if (!file) return Fail(file.error());
  Status status = Ok();
  if (auto n = fs.WriteString(*file, bytes); !n) status = Fail(n.error());
  else if (auto s = fs.Sync(*file); !s) status = s;
  if (auto c = fs.Close(*file); !c && status) status = c;
  // A half-written key file must not stay behind; the write's failure is the
  // one to report, whatever the removal gives.
  if (!status) (void)fs.Delete(path);
  return status;
}

Error NoStandardFileSystem() { return Error("no standard file system on this platform"); }

}  // namespace

Result<RsaPrivateKey> GenerateRsaKeypairPem(const std::string& path) {
  types::FileSystem* files = morvath::common::fs::StandardFileSystem();
  if (!files) return Fail(Errorf("Failed to verify destination path: %w", NoStandardFileSystem()));
  return GenerateRsaKeypairPem(*files, path);
}

Result<std::string> DecryptWithPrivatePem(const std::string& path, std::string_view ciphertext) {
  types::FileSystem* files = morvath::common::fs::StandardFileSystem();
  if (!files) return Fail(Errorf("Failed to read the private key PEM file: %w", NoStandardFileSystem()));
  return DecryptWithPrivatePem(*files, path, ciphertext);
}

Result<RsaPrivateKey> GenerateRsaKeypairPem(types::FileSystem& fs, const std::string& path) {
  auto present = fs.IsPathPresent(path);
  if (!present) return Fail(Errorf("Failed to verify destination path: %w", present.error()));
  if (*present) return Fail(Error("A private key file already exists at the destination."));

  auto key = morvath::sys::encryption::rsa::GenerateKey(kKeyFileBits);
  if (!key) return Fail(Errorf("Failed to generate a new RSA key pair: %w", key.error()));

  std::string der = MarshalPkcs1PrivateKey(*key);
  morvath::common::secret::WipeOnExit wipeDer(der);
  std::string pem = EncodePem(kPrivateKeyLabel, der);
  morvath::common::secret::WipeOnExit wipePem(pem);
  if (auto s = WriteNewFile(fs, path, pem); !s)
    return Fail(Errorf("Failed to write private key PEM to file: %w", s.error()));
  return std::move(*key);
}

Result<std::string> DecryptWithPrivateKey(std::string_view keyPem, std::string_view ciphertext) {
  auto raw = Base64Decode(ciphertext);
  if (!raw) return Fail(raw.error());
  auto block = DecodeFirstPem(keyPem);
  if (!block) return Fail(Error(kNoPemBlock));
  morvath::common::secret::WipeOnExit wipeBlock(block->Bytes);
  auto key = ParsePkcs1PrivateKey(block->Bytes);
  if (!key) return Fail(key.error());
  return morvath::sys::encryption::rsa::DecryptPkcs1v15(*key, *raw);
}

Result<std::string> DecryptWithPrivatePem(types::FileSystem& fs, const std::string& path, std::string_view ciphertext) {
  auto text = fs.ReadFile(path);
  if (!text) return Fail(Errorf("Failed to read the private key PEM file: %w", text.error()));
  morvath::common::secret::WipeOnExit wipeText(*text);
  auto plain = DecryptWithPrivateKey(*text, ciphertext);
  if (!plain) return Fail(Errorf("Failed to decrypt using the private key PEM: %w", plain.error()));
  if (auto s = fs.Delete(path); !s) {
    morvath::common::secret::Wipe(*plain);
    return Fail(Errorf("Failed to remove the private key PEM file: %w", s.error()));
  }
  return plain;
}

Result<RsaPublicKey> ParseRsaPublicKeyFromPemStr(std::string_view pem) {
  auto block = DecodeFirstPem(pem);
  if (!block) return Fail(Error(kNoPemBlock));
  auto key = ParsePkixPublicKey(block->Bytes);
  if (!key) return Fail(key.error());
  if (key->Algorithm != "RSA") return Fail(Error("Key type is not RSA"));
  return std::move(key->Rsa);
}

Result<bool> IsValidSshRsaPublicKey(std::string_view line) {
  auto entry = ParseAuthorizedKey(line);
  if (!entry) return Fail(entry.error());
  return entry->Key.Type == "ssh-rsa";
}

Result<std::string> SshRsaToPublicKey(std::string_view key) {
  // Fields are separated by single blanks, as the metadata service writes them.
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t blank = key.find(' ', start);
    fields.push_back(key.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (fields.size() < 2) return Fail(Error("Invalid key format; must contain at least two fields (keytype data [comment])"));
  const std::string_view keyType = fields[0];

  auto blob = Base64Decode(fields[1]);
  if (!blob) return Fail(blob.error());

  // A length-prefixed key type, then the exponent and the modulus.
  std::string_view rest = *blob;
  auto field = [&]() -> std::optional<std::string_view> {
    if (rest.size() < 4) return std::nullopt;
    const uint32_t n = (uint32_t(uint8_t(rest[0])) << 24) | (uint32_t(uint8_t(rest[1])) << 16) |
                       (uint32_t(uint8_t(rest[2])) << 8) | uint32_t(uint8_t(rest[3]));
    if (rest.size() - 4 < n) return std::nullopt;
    std::string_view v = rest.substr(4, n);
    rest.remove_prefix(4 + n);
    return v;
  };
  auto encodedType = field();
  if (!encodedType) return Fail(Error("Invalid key data: too short to hold a key type"));
  if (*encodedType != keyType)
    return Fail(Errorf("Key type said %s, but encoded format said %s.  These should match!", keyType, *encodedType));
  if (keyType != "ssh-rsa")
    return Fail(Errorf("Unsupported key type %s: only ssh-rsa keys can be converted", keyType));
  auto e = field();
  auto n = e ? field() : std::nullopt;
  if (!n) return Fail(Error("Invalid key data: too short to hold an RSA exponent and modulus"));
  // Both are unsigned; a set top bit would make the SSH number negative.
  if ((!e->empty() && (uint8_t((*e)[0]) & 0x80)) || (!n->empty() && (uint8_t((*n)[0]) & 0x80)))
    return Fail(Error("Invalid key data: negative RSA exponent or modulus"));
  RsaPublicKey pub{TrimLeadingZeros(*n), TrimLeadingZeros(*e)};
  if (pub.N.empty() || pub.E.empty()) return Fail(Error("Invalid key data: zero RSA exponent or modulus"));
  return EncodePem(kPublicKeyLabel, MarshalPkixPublicKey(pub));
}

}  // namespace morvath::sys::encryption
