// RSA through CNG (bcrypt.dll, bound from the system folder).
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <memory>

#include "Common/secret/secret.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/encryption/rsa.h"
#include "Types/format.h"

namespace morvath::sys::encryption::rsa {

namespace {

// Function pointers into bcrypt.dll, one for each CNG call used here, filled by LoadedCng. Each
// has the exact type of its CNG declaration, so calls through it are type-checked.
struct Cng {
  decltype(&::BCryptOpenAlgorithmProvider) OpenAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) CloseAlgorithmProvider = nullptr;
  decltype(&::BCryptGenerateKeyPair) GenerateKeyPair = nullptr;
  decltype(&::BCryptFinalizeKeyPair) FinalizeKeyPair = nullptr;
  decltype(&::BCryptExportKey) ExportKey = nullptr;
  decltype(&::BCryptImportKeyPair) ImportKeyPair = nullptr;
  decltype(&::BCryptEncrypt) Encrypt = nullptr;
  decltype(&::BCryptDecrypt) Decrypt = nullptr;
  decltype(&::BCryptDestroyKey) DestroyKey = nullptr;
};

// Loads bcrypt.dll and binds the entry points on the first call only. The function-local static is
// initialised once, and a failure is stored as well, so every later call gets the same error
// without retrying the load.
const Result<std::unique_ptr<Cng>>& LoadedCng() {
  static const Result<std::unique_ptr<Cng>> loaded = []() -> Result<std::unique_ptr<Cng>> {
    auto lib = morvath::common::win::SystemLibrary::Load("bcrypt.dll");
    if (!lib) return Fail(lib.error());
    auto cng = std::make_unique<Cng>();
    // All nine binds run while the list is built, before any status is checked; the first failing
    // status is returned and the partly filled table is dropped.
    for (Status s : {lib->Bind(cng->OpenAlgorithmProvider, "BCryptOpenAlgorithmProvider"),
                     lib->Bind(cng->CloseAlgorithmProvider, "BCryptCloseAlgorithmProvider"),
                     lib->Bind(cng->GenerateKeyPair, "BCryptGenerateKeyPair"),
                     lib->Bind(cng->FinalizeKeyPair, "BCryptFinalizeKeyPair"),
                     lib->Bind(cng->ExportKey, "BCryptExportKey"), lib->Bind(cng->ImportKeyPair, "BCryptImportKeyPair"),
                     lib->Bind(cng->Encrypt, "BCryptEncrypt"), lib->Bind(cng->Decrypt, "BCryptDecrypt"),
                     lib->Bind(cng->DestroyKey, "BCryptDestroyKey")}) {
      if (!s) return Fail(s.error());
    }
    return cng;
  }();
  return loaded;
}

// Handles exist only after the library has loaded.
const Cng& Api() { return **LoadedCng(); }

// Lets UniqueAny close algorithm handles through the loaded table; a null handle counts as empty
// and is not closed.
struct AlgTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  // Api() dereferences the loaded table; a non-null handle exists only after OpenRsa succeeded, so
  // the table is present here.
  static void Close(Type h) { Api().CloseAlgorithmProvider(h, 0); }
};
using UniqueAlg = morvath::common::win::UniqueAny<AlgTraits>;

// Same as AlgTraits, for key handles, which are destroyed through BCryptDestroyKey.
struct KeyTraits {
  using Type = BCRYPT_KEY_HANDLE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { Api().DestroyKey(h); }
};
using UniqueKey = morvath::common::win::UniqueAny<KeyTraits>;

// The text names the call and gives the NTSTATUS as eight hex digits; the same value is also kept
// as the error's code.
Error StatusError(const char* call, NTSTATUS st) {
  return Error::WithCode(Sprintf("%s failed with status 0x%08X", call, static_cast<uint32_t>(st)),
                         static_cast<uint32_t>(st));
}

// Checks the load result first, so a missing library becomes an error instead of a null
// dereference inside Api().
Result<UniqueAlg> OpenRsa() {
  if (const auto& cng = LoadedCng(); !cng) return Fail(cng.error());
  UniqueAlg alg;
  NTSTATUS st = Api().OpenAlgorithmProvider(alg.put(), BCRYPT_RSA_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) return Fail(StatusError("BCryptOpenAlgorithmProvider", st));
  return alg;
}

// A big-endian number right-aligned in `size` bytes.
bool AppendPadded(std::string& out, const std::string& magnitude, size_t size) {
  // A number wider than its field fails; a shorter one is left-padded with zeros, e.g. two bytes
  // b1 b2 in a four-byte field become 00 00 b1 b2.
  if (magnitude.size() > size) return false;
  out.append(size - magnitude.size(), '\0');
  out += magnitude;
  return true;
}

// The fixed header that starts every CNG RSA key blob. BitLength is taken from the trimmed
// modulus, so a 1024-bit n gives 1024 whatever padding the caller's copy had.
std::string Header(ULONG magic, const std::string& n, ULONG cbExp, ULONG cbMod, ULONG cbP1, ULONG cbP2) {
  BCRYPT_RSAKEY_BLOB h{};
  h.Magic = magic;
  h.BitLength = static_cast<ULONG>(BitLength(n));
  h.cbPublicExp = cbExp;
  h.cbModulus = cbMod;
  h.cbPrime1 = cbP1;
  h.cbPrime2 = cbP2;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

Result<UniqueKey> ImportBlob(BCRYPT_ALG_HANDLE alg, LPCWSTR type, std::string& blob) {
  UniqueKey key;
  NTSTATUS st = Api().ImportKeyPair(alg, nullptr, type, key.put(), reinterpret_cast<PUCHAR>(blob.data()),
                                    static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(st)) return Fail(StatusError("BCryptImportKeyPair", st));
  return key;
}

// Public blob layout: header, exponent, then modulus, both big-endian with no leading zeros. A
// zero modulus or exponent trims to empty and is rejected before CNG sees it.
Result<UniqueKey> ImportPublic(BCRYPT_ALG_HANDLE alg, const RsaPublicKey& pub) {
  const std::string n = TrimLeadingZeros(pub.N);
  const std::string e = TrimLeadingZeros(pub.E);
  if (n.empty() || e.empty()) return Fail(Error("invalid RSA public key: zero modulus or exponent"));
  std::string blob = Header(BCRYPT_RSAPUBLIC_MAGIC, n, static_cast<ULONG>(e.size()), static_cast<ULONG>(n.size()), 0, 0);
  blob += e;
  blob += n;
  return ImportBlob(alg, BCRYPT_RSAPUBLIC_BLOB, blob);
}

// Full private blob layout: header, E, N, then P, Q, Dp, Dq, Qinv and D. The prime fields take the
// sizes of P and Q as stored; Dp and Qinv are left-padded to P's size, Dq to Q's, and D to the
// modulus size. The blob is wiped on every return path.
Result<UniqueKey> ImportPrivate(BCRYPT_ALG_HANDLE alg, const RsaPrivateKey& key) {
  const std::string n = TrimLeadingZeros(key.N);
  const size_t cbMod = n.size(), cbP = key.P.size(), cbQ = key.Q.size();
  std::string blob;
  morvath::common::secret::WipeOnExit wipe(blob);
  // Header plus E, two modulus-sized fields (N, D), three P-sized (P, Dp, Qinv) and two Q-sized
  // (Q, Dq). Reserving the full size keeps the string from reallocating, which would free a copy
  // of key bytes without wiping it.
  blob.reserve(sizeof(BCRYPT_RSAKEY_BLOB) + key.E.size() + 2 * cbMod + 3 * cbP + 2 * cbQ);
  blob += Header(BCRYPT_RSAFULLPRIVATE_MAGIC, n, static_cast<ULONG>(key.E.size()), static_cast<ULONG>(cbMod),
                 static_cast<ULONG>(cbP), static_cast<ULONG>(cbQ));
  blob += key.E;
  blob += n;
  // && stops at the first value that does not fit its field.
  const bool fits = AppendPadded(blob, key.P, cbP) && AppendPadded(blob, key.Q, cbQ) &&
                    AppendPadded(blob, key.Dp, cbP) && AppendPadded(blob, key.Dq, cbQ) &&
                    AppendPadded(blob, key.Qinv, cbP) && AppendPadded(blob, key.D, cbMod);
  if (!fits) return Fail(Error("invalid RSA private key: a CRT value is larger than its prime"));
  return ImportBlob(alg, BCRYPT_RSAFULLPRIVATE_BLOB, blob);
}

}  // namespace

// Generates and finalises a key in CNG, exports it as a full private blob, then splits the blob
// back into the key's numbers.
Result<RsaPrivateKey> GenerateKey(unsigned bits) {
  auto alg = OpenRsa();
  if (!alg) return Fail(alg.error());
  UniqueKey key;
  NTSTATUS st = Api().GenerateKeyPair(alg->get(), key.put(), bits, 0);
  if (!BCRYPT_SUCCESS(st)) return Fail(StatusError("BCryptGenerateKeyPair", st));
  st = Api().FinalizeKeyPair(key.get(), 0);
  if (!BCRYPT_SUCCESS(st)) return Fail(StatusError("BCryptFinalizeKeyPair", st));

  // With a null buffer, the first export only reports the size needed.
  ULONG size = 0;
  st = Api().ExportKey(key.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0);
  if (!BCRYPT_SUCCESS(st)) return Fail(StatusError("BCryptExportKey", st));
  std::string blob(size, '\0');
  morvath::common::secret::WipeOnExit wipe(blob);
  st = Api().ExportKey(key.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, reinterpret_cast<PUCHAR>(blob.data()), size,
                       &size, 0);
  if (!BCRYPT_SUCCESS(st)) return Fail(StatusError("BCryptExportKey", st));
  // Keeps only the bytes the second export actually wrote.
  blob.resize(size);

  BCRYPT_RSAKEY_BLOB h{};
  if (blob.size() < sizeof h) return Fail(Error("BCryptExportKey gave a truncated key blob"));
  std::memcpy(&h, blob.data(), sizeof h);
  // The header's sizes are summed in size_t so the 32-bit fields cannot wrap. Checking the total
  // before slicing keeps every take within the blob.
  const size_t need = sizeof h + h.cbPublicExp + 2 * size_t(h.cbModulus) + 3 * size_t(h.cbPrime1) + 2 * size_t(h.cbPrime2);
  if (h.Magic != BCRYPT_RSAFULLPRIVATE_MAGIC || blob.size() < need)
    return Fail(Error("BCryptExportKey gave a malformed key blob"));

  std::string_view rest(blob.data() + sizeof h, blob.size() - sizeof h);
  // Takes the next n bytes in blob order and trims leading zeros to the form RsaPrivateKey uses;
  // the order below mirrors ImportPrivate's layout.
  auto take = [&](size_t n) {
    std::string v = TrimLeadingZeros(rest.substr(0, n));
    rest.remove_prefix(n);
    return v;
  };
  RsaPrivateKey out;
  out.E = take(h.cbPublicExp);
  out.N = take(h.cbModulus);
  out.P = take(h.cbPrime1);
  out.Q = take(h.cbPrime2);
  out.Dp = take(h.cbPrime1);
  out.Dq = take(h.cbPrime2);
  out.Qinv = take(h.cbPrime1);
  out.D = take(h.cbModulus);
  return out;
}

// Rejects a message longer than k minus 11 before CNG is touched, e.g. 118 bytes with k = 128.
Result<std::string> EncryptPkcs1v15(const RsaPublicKey& pub, std::string_view plaintext) {
  const size_t k = pub.Size();
  if (plaintext.size() + kPkcs1v15Overhead > k) return Fail(Error("message too long for RSA key size"));
  auto alg = OpenRsa();
  if (!alg) return Fail(alg.error());
  auto key = ImportPublic(alg->get(), pub);
  if (!key) return Fail(key.error());

  // CNG wants a buffer even for an empty message.
  UCHAR empty = 0;
  // The length passed stays 0, so the dummy byte is never read as message data.
  PUCHAR in = plaintext.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(plaintext.data()));
  std::string out(k, '\0');
  ULONG written = 0;
  NTSTATUS st = Api().Encrypt(key->get(), in, static_cast<ULONG>(plaintext.size()), nullptr, nullptr, 0,
                              reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), &written,
                              BCRYPT_PAD_PKCS1);
  if (!BCRYPT_SUCCESS(st)) return Fail(StatusError("BCryptEncrypt", st));
  out.resize(written);
  // A short result would be a number whose leading zero bytes were dropped.
  if (out.size() < k) out.insert(out.begin(), k - out.size(), '\0');
  return out;
}

// The ciphertext must be exactly k bytes, so a short or empty input fails before any key import.
Result<std::string> DecryptPkcs1v15(const RsaPrivateKey& priv, std::string_view ciphertext) {
  const size_t k = priv.Public().Size();
  if (ciphertext.size() != k) return Fail(Error("RSA decryption error: the ciphertext does not match the key size"));
  auto alg = OpenRsa();
  if (!alg) return Fail(alg.error());
  auto key = ImportPrivate(alg->get(), priv);
  if (!key) return Fail(key.error());

  std::string out(k, '\0');
  ULONG written = 0;
  NTSTATUS st = Api().Decrypt(key->get(), reinterpret_cast<PUCHAR>(const_cast<char*>(ciphertext.data())),
                              static_cast<ULONG>(ciphertext.size()), nullptr, nullptr, 0,
                              reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), &written,
                              BCRYPT_PAD_PKCS1);
  // On failure the buffer is wiped, and the error is wrapped under the "RSA decryption error"
  // prefix.
  if (!BCRYPT_SUCCESS(st)) {
    morvath::common::secret::Wipe(out);
    return Fail(Errorf("RSA decryption error: %w", StatusError("BCryptDecrypt", st)));
  }
  // Wipe the tail before giving the buffer out shortened.
  morvath::common::secret::WipeBytes(out.data() + written, out.size() - written);
  out.resize(written);
  return out;
}

}  // namespace morvath::sys::encryption::rsa
