/*
 * Parses SSH public keys from their binary wire form and from authorized_keys-style text, and
 * writes RSA public keys back to the wire form. WireReader walks big-endian uint32 and
 * length-prefixed fields. ParseSshPublicKey reads the type string, dispatches to per-algorithm
 * field checks (or to certificate fields around a base key), and rejects leftover bytes. Only
 * plain ssh-rsa keys keep their numbers in the result; other algorithms are checked for shape
 * only. ParseAuthorizedKey scans lines, skipping blanks and comments, and tries each line first
 * without and then with a leading options field.
 */
#include "Sys/encryption/ssh_key.h"

#include <cstdint>

#include "Sys/encryption/base64.h"
#include "Types/format.h"

namespace morvath::sys::encryption {

namespace {

// The one error for any field that runs past the end of the input.
const Error kShortRead("ssh: short read");

// Reads the fields of the wire form: uint32 and length-prefixed strings.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  std::string_view Rest() const { return in_; }

  // Big-endian: the bytes 00 00 01 00 read as 256.
  std::optional<uint32_t> Uint32() {
    if (in_.size() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in_[i]);
    in_.remove_prefix(4);
    return v;
  }
  bool Skip(size_t n) {
    if (in_.size() < n) return false;
    in_.remove_prefix(n);
    return true;
  }
  // A length larger than the remaining bytes fails; the four length bytes have been consumed
  // either way.
  std::optional<std::string_view> String() {
    auto len = Uint32();
    if (!len || in_.size() < *len) return std::nullopt;
    std::string_view s = in_.substr(0, *len);
    in_.remove_prefix(*len);
    return s;
  }
  // An mpint that must not be negative, as its magnitude.
  Result<std::string> Unsigned() {
    auto s = String();
    if (!s) return Fail(kShortRead);
    // A set top bit in the first byte marks a negative mpint; an empty string is zero and passes.
    if (!s->empty() && (static_cast<uint8_t>((*s)[0]) & 0x80)) return Fail(Error("ssh: negative number in public key"));
    return TrimLeadingZeros(*s);
  }

 private:
  std::string_view in_;
};

Status ParseRsaFields(WireReader& r, SshPublicKey& out) {
  auto e = r.Unsigned();
  if (!e) return Fail(e.error());
  auto n = r.Unsigned();
  if (!n) return Fail(n.error());
  // The exponent must have at most 24 bits, at least 2 bits, and be odd, so 1 and even values fail
  // while 3 and 65537 pass.
  if (BitLength(*e) > 24) return Fail(Error("ssh: exponent too large"));
  const bool odd = !e->empty() && (static_cast<uint8_t>(e->back()) & 1);
  if (BitLength(*e) < 2 || !odd) return Fail(Error("ssh: incorrect exponent"));
  out.Rsa = RsaPublicKey{std::move(*n), std::move(*e)};
  return Ok();
}

Status ParseEcdsaFields(WireReader& r, std::string_view curve, size_t pointSize) {
  auto name = r.String();
  // The point is read only when the name was present; a missing field of either kind gives the
  // short-read error.
  auto point = name ? r.String() : std::nullopt;
  if (!point) return Fail(kShortRead);
  if (*name != curve) return Fail(Error("ssh: curve name does not match the key type"));
  // The size is compared first, so indexing byte 0 is in range; the point must start with 0x04,
  // e.g. 65 bytes for nistp256.
  if (point->size() != pointSize || (*point)[0] != 0x04) return Fail(Error("ssh: invalid elliptic curve point"));
  return Ok();
}

Status ParseEd25519Fields(WireReader& r) {
  auto key = r.String();
  if (!key) return Fail(kShortRead);
  if (key->size() != 32) return Fail(Errorf("ssh: invalid size %d for Ed25519 public key", key->size()));
  return Ok();
}

// The key fields of `type` (not counting the type itself).
Status ParseKeyFields(std::string_view type, WireReader& r, SshPublicKey& out) {
  if (type == "ssh-rsa") return ParseRsaFields(r, out);
  if (type == "ssh-dss") {
    // DSA keys: four non-negative mpints are read and discarded.
    for (int i = 0; i < 4; ++i)
      if (auto v = r.Unsigned(); !v) return Fail(v.error());
    return Ok();
  }
  if (type == "ecdsa-sha2-nistp256") return ParseEcdsaFields(r, "nistp256", 65);
  if (type == "ecdsa-sha2-nistp384") return ParseEcdsaFields(r, "nistp384", 97);
  if (type == "ecdsa-sha2-nistp521") return ParseEcdsaFields(r, "nistp521", 133);
  if (type == "ssh-ed25519") return ParseEd25519Fields(r);
  // Security-key variants carry one more string after the base key fields.
  if (type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    if (auto s = ParseEcdsaFields(r, "nistp256", 65); !s) return s;
    return r.String() ? Ok() : Fail(kShortRead);  // application
  }
  if (type == "sk-ssh-ed25519@openssh.com") {
    if (auto s = ParseEd25519Fields(r); !s) return s;
    return r.String() ? Ok() : Fail(kShortRead);
  }
  return Fail(Errorf("ssh: unknown key algorithm: %v", type));
}

// Certificates carry a key of the base type between a nonce and the
// certificate's own fields.
constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// Reads the nonce, then the base key's fields into a throwaway key, so a certificate's result
// carries no Rsa numbers. The remaining fields are only length-checked, not interpreted.
Status ParseCertificateFields(std::string_view baseType, WireReader& r) {
  if (!r.String()) return Fail(kShortRead);  // nonce
  SshPublicKey inner;
  if (auto s = ParseKeyFields(baseType, r, inner); !s) return s;
  // serial, type, key id, principals, valid after/before, critical options,
  // extensions, reserved, signature key, signature.
  if (!r.Skip(8) || !r.Skip(4) || !r.String() || !r.String() || !r.Skip(8) || !r.Skip(8)) return Fail(kShortRead);
  for (int i = 0; i < 5; ++i)
    if (!r.String()) return Fail(kShortRead);
  return Ok();
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Only space and tab separate fields, while TrimSpace also strips CR, LF, VT and FF at the ends.
size_t FindSpaceOrTab(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (IsSpaceOrTab(s[i])) return i;
  return std::string_view::npos;
}

// "base64-data [comment]" after the key type field.
Result<AuthorizedKey> ParseKeyAndComment(std::string_view in) {
  in = TrimSpace(in);
  // With no comment, the whole remainder is the Base64 data.
  size_t i = FindSpaceOrTab(in);
  if (i == std::string_view::npos) i = in.size();
  auto blob = Base64Decode(in.substr(0, i));
  if (!blob) return Fail(blob.error());
  auto key = ParseSshPublicKey(*blob);
  if (!key) return Fail(key.error());
  // The comment is whatever follows the data, trimmed; Options starts empty.
  return AuthorizedKey{std::move(*key), std::string(TrimSpace(in.substr(i))), {}};
}

}  // namespace

Result<SshPublicKey> ParseSshPublicKey(std::string_view blob) {
  WireReader r(blob);
  auto type = r.String();
  if (!type) return Fail(kShortRead);
  SshPublicKey out{std::string(*type), std::nullopt};
  // The cert suffix is stripped to find the base type, while out keeps the full certificate type
  // as its name.
  if (type->ends_with(kCertSuffix)) {
    std::string_view base = type->substr(0, type->size() - kCertSuffix.size());
    if (auto s = ParseCertificateFields(base, r); !s) return Fail(s.error());
  } else if (auto s = ParseKeyFields(*type, r, out); !s) {
    return Fail(s.error());
  }
  // Bytes left after the last expected field reject the key.
  if (!r.Rest().empty()) return Fail(Error("ssh: trailing junk in public key"));
  return out;
}

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  std::string_view in = text;
  while (!in.empty()) {
    std::string_view rest;
    if (size_t end = in.find('\n'); end != std::string_view::npos) {
      rest = in.substr(end + 1);
      in = in.substr(0, end);
    }
    // Only the part before the first CR is kept.
    if (size_t cr = in.find('\r'); cr != std::string_view::npos) in = in.substr(0, cr);
    in = TrimSpace(in);
    if (in.empty() || in[0] == '#') {
      in = rest;
      continue;
    }
    // A line with a single field has no key data and is skipped.
    size_t i = FindSpaceOrTab(in);
    if (i == std::string_view::npos) {
      in = rest;
      continue;
    }
    // The type field is taken from the data itself; the text's first field
    // is only skipped.
    if (auto key = ParseKeyAndComment(in.substr(i))) return key;

    // Maybe an options field comes first: "opt1,opt2="quoted, text" type data".
    std::vector<std::string> options;
    // Splits options on commas outside double quotes and stops at the first unquoted space or tab.
    // A quote preceded by a backslash does not toggle quoting, so from="a,b" stays one option.
    bool inQuote = false;
    size_t optionStart = 0;
    i = 0;
    for (; i < in.size(); ++i) {
      const char b = in[i];
      const bool isEnd = !inQuote && IsSpaceOrTab(b);
      if ((b == ',' && !inQuote) || isEnd) {
        if (i > optionStart) options.emplace_back(in.substr(optionStart, i - optionStart));
        optionStart = i + 1;
      }
      if (isEnd) break;
      if (b == '"' && (i == 0 || in[i - 1] != '\\')) inQuote = !inQuote;
    }
    while (i < in.size() && IsSpaceOrTab(in[i])) ++i;
    if (i >= in.size()) {  // an unmatched quote, or options alone
      in = rest;
      continue;
    }
    in = in.substr(i);
    i = FindSpaceOrTab(in);
    if (i == std::string_view::npos) {
      in = rest;
      continue;
    }
    // Options are attached only on this second route; a line that parses without them keeps an
    // empty list.
    if (auto key = ParseKeyAndComment(in.substr(i))) {
      key->Options = std::move(options);
      return key;
    }
    in = rest;
  }
  // Also returned for empty text or text holding only comments.
  return Fail(Error("ssh: no key found"));
}

// Wire form: "ssh-rsa", e, then n, each prefixed by a big-endian uint32 length. mpint prepends a
// zero byte when the top bit is set so the number reads as positive, e.g. a 128-byte modulus
// starting 0xC3 is written as 129 bytes.
std::string MarshalSshRsaPublicKey(const RsaPublicKey& key) {
  auto put = [](std::string& out, std::string_view s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += s;
  };
  auto mpint = [](const std::string& magnitude) {
    std::string m = TrimLeadingZeros(magnitude);
    if (!m.empty() && (static_cast<uint8_t>(m[0]) & 0x80)) m.insert(m.begin(), '\0');
    return m;
  };
  std::string out;
  put(out, "ssh-rsa");
  put(out, mpint(key.E));
  put(out, mpint(key.N));
  return out;
}

}  // namespace morvath::sys::encryption
