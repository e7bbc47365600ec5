#include "Sys/encryption/asn1.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "Types/format.h"

namespace morvath::sys::encryption {

size_t BitLength(const std::string& magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  if (i == magnitude.size()) return 0;
  unsigned top = static_cast<unsigned char>(magnitude[i]);
  size_t bits = 0;
  while (top) {
    ++bits;
    top >>= 1;
  }
  return (magnitude.size() - i - 1) * 8 + bits;
}

std::string TrimLeadingZeros(std::string_view magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  return std::string(magnitude.substr(i));
}

namespace {

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kSequence = 0x30;

// Object identifiers, as their DER contents.
constexpr std::string_view kOidRsa = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
struct OtherAlgorithm {
  std::string_view oid;
  const char* name;
};
constexpr OtherAlgorithm kOtherAlgorithms[] = {
    {"\x2A\x86\x48\xCE\x3D\x02\x01", "ECDSA"},
    {"\x2B\x65\x70", "Ed25519"},
    {"\x2B\x65\x6E", "X25519"},
    {"\x2A\x86\x48\xCE\x38\x04\x01", "DSA"},
};

struct Tlv {
  uint8_t tag = 0;
  std::string_view content;
};

// Reads DER elements one after another; definite, minimal lengths only.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Empty() const { return in_.empty(); }
  std::optional<uint8_t> PeekTag() const {
    if (in_.empty()) return std::nullopt;
    return static_cast<uint8_t>(in_[0]);
  }

  Result<Tlv> Next() {
    if (in_.size() < 2) return Fail(Error("data truncated"));
    const uint8_t tag = static_cast<uint8_t>(in_[0]);
    if ((tag & 0x1F) == 0x1F) return Fail(Error("high-tag-number form is not supported"));
    const uint8_t first = static_cast<uint8_t>(in_[1]);
    size_t pos = 2;
    size_t len = 0;
    if (first < 0x80) {
      len = first;
    } else {
      const size_t n = first & 0x7F;
      if (n == 0) return Fail(Error("indefinite length found (not DER)"));
      if (n > 4) return Fail(Error("length too large"));
      if (in_.size() < 2 + n) return Fail(Error("data truncated"));
      if (in_[2] == 0) return Fail(Error("superfluous leading zeros in length"));
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
      if (len < 0x80) return Fail(Error("non-minimal length"));
      pos += n;
    }
    if (in_.size() - pos < len) return Fail(Error("data truncated"));
    Tlv t{tag, in_.substr(pos, len)};
    in_.remove_prefix(pos + len);
    return t;
  }

  Result<std::string_view> Expect(uint8_t tag, const char* what) {
    auto t = Next();
    if (!t) return Fail(t.error());
    if (t->tag != tag) return Fail(Errorf("tags don't match (%s expected)", what));
    return t->content;
  }

  // An INTEGER that may not be negative, as its magnitude.
  Result<std::string> Unsigned(const char* what) {
    auto c = Expect(kInteger, what);
    if (!c) return Fail(c.error());
    if (c->empty()) return Fail(Errorf("empty integer (%s)", what));
    if (c->size() > 1 && ((*c)[0] == 0 && !((*c)[1] & 0x80)))
      return Fail(Errorf("integer not minimally-encoded (%s)", what));
    if (c->size() > 1 && (static_cast<uint8_t>((*c)[0]) == 0xFF && ((*c)[1] & 0x80)))
      return Fail(Errorf("integer not minimally-encoded (%s)", what));
    if ((*c)[0] & 0x80) return Fail(Errorf("negative integer (%s)", what));
    return TrimLeadingZeros(*c);
  }

 private:
  std::string_view in_;
};

// DER length octets of n.
std::string Length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  while (n) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

size_t HeaderSize(size_t contentSize) { return 1 + Length(contentSize).size(); }

// Content size of an unsigned INTEGER: a zero byte in front of a set top bit.
size_t IntegerContentSize(const std::string& magnitude) {
  if (magnitude.empty()) return 1;
  return magnitude.size() + ((static_cast<uint8_t>(magnitude[0]) & 0x80) ? 1 : 0);
}
size_t IntegerSize(const std::string& magnitude) {
  const size_t c = IntegerContentSize(magnitude);
  return HeaderSize(c) + c;
}
void AppendHeader(std::string& out, uint8_t tag, size_t contentSize) {
  out += static_cast<char>(tag);
  out += Length(contentSize);
}
void AppendInteger(std::string& out, const std::string& magnitude) {
  AppendHeader(out, kInteger, IntegerContentSize(magnitude));
  if (magnitude.empty() || (static_cast<uint8_t>(magnitude[0]) & 0x80)) out += '\0';
  out += magnitude;
}

Error PrivateKeyError(const Error& cause) {
  return Errorf("failed to parse PKCS #1 RSA private key: %w", cause);
}
Error PublicKeyError(const Error& cause) { return Errorf("failed to parse PKIX public key: %w", cause); }

}  // namespace

Result<RsaPrivateKey> ParsePkcs1PrivateKey(std::string_view der) {
  Reader outer(der);
  auto seq = outer.Expect(kSequence, "SEQUENCE");
  if (!seq) return Fail(PrivateKeyError(seq.error()));
  if (!outer.Empty()) return Fail(PrivateKeyError(Error("trailing data after the key")));

  Reader r(*seq);
  auto version = r.Unsigned("version");
  if (!version) return Fail(PrivateKeyError(version.error()));
  // Tell the other common private-key forms apart from plain damage.
  if (auto tag = r.PeekTag(); tag == kSequence)
    return Fail(PrivateKeyError(
        Error("the key is in PKCS #8 form (\"PRIVATE KEY\"); a PKCS #1 key (\"RSA PRIVATE KEY\") is required")));
  else if (tag == kOctetString)
    return Fail(PrivateKeyError(Error("the key is an EC private key, not an RSA key")));
  if (*version == std::string(1, '\x01'))
    return Fail(PrivateKeyError(Error("multi-prime RSA keys are not supported")));
  if (!version->empty()) return Fail(PrivateKeyError(Error("unsupported private key version")));

  RsaPrivateKey key;
  struct Part {
    std::string* dest;
    const char* name;
  };
  for (const Part& p : {Part{&key.N, "modulus"}, Part{&key.E, "public exponent"}, Part{&key.D, "private exponent"},
                        Part{&key.P, "prime 1"}, Part{&key.Q, "prime 2"}, Part{&key.Dp, "exponent 1"},
                        Part{&key.Dq, "exponent 2"}, Part{&key.Qinv, "coefficient"}}) {
    auto v = r.Unsigned(p.name);
    if (!v) return Fail(PrivateKeyError(v.error()));
    *p.dest = std::move(*v);
    if (p.dest->empty()) return Fail(PrivateKeyError(Errorf("the %s is zero", p.name)));
  }
  if (!r.Empty()) return Fail(PrivateKeyError(Error("unexpected data after the coefficient")));
  if (key.E.size() > 4) return Fail(PrivateKeyError(Error("public exponent too large")));
  return key;
}

std::string MarshalPkcs1PrivateKey(const RsaPrivateKey& key) {
  const std::string version;  // 0
  const std::string* parts[] = {&version, &key.N, &key.E, &key.D, &key.P, &key.Q, &key.Dp, &key.Dq, &key.Qinv};
  size_t content = 0;
  for (const std::string* p : parts) content += IntegerSize(*p);
  std::string out;
  // Sized once so that no copy of the key is left in a dropped buffer.
  out.reserve(HeaderSize(content) + content);
  AppendHeader(out, kSequence, content);
  for (const std::string* p : parts) AppendInteger(out, *p);
  return out;
}

Result<PkixPublicKey> ParsePkixPublicKey(std::string_view der) {
  Reader outer(der);
  auto spki = outer.Expect(kSequence, "SEQUENCE");
  if (!spki) return Fail(PublicKeyError(spki.error()));
  if (!outer.Empty()) return Fail(PublicKeyError(Error("trailing data after the public key")));

  Reader r(*spki);
  auto alg = r.Expect(kSequence, "algorithm identifier");
  if (!alg) return Fail(PublicKeyError(alg.error()));
  auto bits = r.Expect(kBitString, "BIT STRING");
  if (!bits) return Fail(PublicKeyError(bits.error()));
  if (!r.Empty()) return Fail(PublicKeyError(Error("unexpected data after the public key bits")));

  Reader algR(*alg);
  auto oid = algR.Expect(kOid, "OBJECT IDENTIFIER");
  if (!oid) return Fail(PublicKeyError(oid.error()));

  if (*oid != kOidRsa) {
    for (const auto& other : kOtherAlgorithms)
      if (*oid == other.oid) return PkixPublicKey{other.name, {}};
    return Fail(PublicKeyError(Error("unknown public key algorithm")));
  }
  // RSA's parameters are NULL (or, from some encoders, left out).
  if (!algR.Empty()) {
    auto params = algR.Next();
    if (!params || params->tag != kNull || !params->content.empty() || !algR.Empty())
      return Fail(PublicKeyError(Error("RSA key has parameters other than NULL")));
  }
  if (bits->empty() || (*bits)[0] != 0) return Fail(PublicKeyError(Error("invalid BIT STRING")));

  Reader keyOuter(bits->substr(1));
  auto rsa = keyOuter.Expect(kSequence, "RSA public key");
  if (!rsa) return Fail(PublicKeyError(rsa.error()));
  if (!keyOuter.Empty()) return Fail(PublicKeyError(Error("trailing data after the RSA public key")));
  Reader keyR(*rsa);
  PkixPublicKey out{"RSA", {}};
  auto n = keyR.Unsigned("modulus");
  if (!n) return Fail(PublicKeyError(n.error()));
  auto e = keyR.Unsigned("public exponent");
  if (!e) return Fail(PublicKeyError(e.error()));
  if (!keyR.Empty()) return Fail(PublicKeyError(Error("unexpected data after the public exponent")));
  if (n->empty()) return Fail(PublicKeyError(Error("RSA modulus is not a positive number")));
  if (e->empty()) return Fail(PublicKeyError(Error("RSA public exponent is not a positive number")));
  if (e->size() > 4 || BitLength(*e) > 31) return Fail(PublicKeyError(Error("RSA public exponent too large")));
  out.Rsa = RsaPublicKey{std::move(*n), std::move(*e)};
  return out;
}

std::string MarshalPkixPublicKey(const RsaPublicKey& key) {
  const std::string n = TrimLeadingZeros(key.N);
  const std::string e = TrimLeadingZeros(key.E);
  const size_t rsaContent = IntegerSize(n) + IntegerSize(e);
  const size_t rsaSize = HeaderSize(rsaContent) + rsaContent;
  const size_t bitsContent = 1 + rsaSize;
  const size_t algContent = 2 + kOidRsa.size() + 2;
  const size_t content = HeaderSize(algContent) + algContent + HeaderSize(bitsContent) + bitsContent;

  std::string out;
  AppendHeader(out, kSequence, content);
  AppendHeader(out, kSequence, algContent);
  AppendHeader(out, kOid, kOidRsa.size());
  out += kOidRsa;
  AppendHeader(out, kNull, 0);
  AppendHeader(out, kBitString, bitsContent);
  out += '\0';
  AppendHeader(out, kSequence, rsaContent);
  AppendInteger(out, n);
  AppendInteger(out, e);
  return out;
}

}  // namespace morvath::sys::encryption
