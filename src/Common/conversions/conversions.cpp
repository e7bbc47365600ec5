/*
 * Parses and prints IP addresses, storing both families in one 16-byte form with IPv4 held as
 * IPv4-mapped IPv6. ParseIP tries strict dotted IPv4 first. Only for text containing a colon does
 * it try IPv6, including "::" and an embedded dotted tail. ToString reverses this: it prints
 * mapped addresses dotted and all others in the shortest hex form.
 */
#include "Common/conversions/conversions.h"

#include <cstdio>

#include "Types/format.h"

namespace morvath::common::conversions {
namespace {

// Strict dotted quad: exactly four parts and nothing after the last one.
std::optional<std::array<uint8_t, 4>> Parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) v = v * 10 + (s[pos++] - '0');
    size_t len = pos - start;
    // No empty parts, no leading zeros (ambiguous octal), nothing above 255.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// Bytes are filled from left to right. ellipsis records the byte offset where "::" stood, and the
// groups after it are shifted to the end when parsing finishes.
std::optional<std::array<uint8_t, 16>> Parse6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return ip;
  }
  int n = 0;  // bytes written
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && HexDigitValue(s[i]) >= 0 && i - start < 4) v = v * 16 + HexDigitValue(s[i++]);
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (ellipsis < 0 && n != 12) return std::nullopt;
      if (n + 4 > 16) return std::nullopt;
      auto v4 = Parse4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[n + k] = (*v4)[k];
      n += 4;
      i = s.size();
      break;
    }
    if (n + 2 > 16) return std::nullopt;
    ip[n] = static_cast<uint8_t>(v >> 8);
    ip[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    // A group must be followed by the end or a colon, and a colon may not end the text. So "1:" is
    // rejected, but "1::" is not.
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      // A second "::" is rejected.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (ellipsis < 0) {
    if (n != 16) return std::nullopt;
    return ip;
  }
  if (n == 16) return std::nullopt;  // "::" must stand for at least one group
  // For "1::2", bytes 00 01 00 02 are written with ellipsis at 2 and shift at 12. So 00 02 moves
  // to bytes 14-15, and bytes 2-13 are zeroed.
  int shift = 16 - n;
  for (int k = n - 1; k >= ellipsis; --k) ip[k + shift] = ip[k];
  for (int k = ellipsis; k < ellipsis + shift; ++k) ip[k] = 0;
  return ip;
}

}  // namespace

// True only for the mapped form: ten zero bytes, then 0xFF 0xFF.
bool IP::Is4() const {
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::array<uint8_t, 4> IP::V4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }

std::string IP::ToString() const {
  char buf[64];
  if (Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  // Longest run of zero groups (at least two) becomes "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strict > keeps the first of equal runs, and a single zero group is never compressed. For
    // example, 1:0:0:2:0:0:0:3 prints as 1:0:0:2::3.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon is added after "::", which already ends with one.
    if (!out.empty() && out.back() != ':') out += ':';
    // Lower-case hex without leading zeros.
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  IP ip;
  // Dotted text is tried first and stored in mapped form.
  if (auto v4 = Parse4(text)) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    for (int i = 0; i < 4; ++i) ip.bytes[12 + i] = (*v4)[i];
    return ip;
  }
  // Only text containing a colon is tried as IPv6.
  if (text.find(':') != std::string_view::npos) {
    if (auto v6 = Parse6(text)) {
      ip.bytes = *v6;
      return ip;
    }
  }
  return std::nullopt;
}

std::vector<std::optional<IP>> ParseIPs(const std::vector<std::string>& texts) {
  std::vector<std::optional<IP>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(ParseIP(t));
  return out;
}

}  // namespace morvath::common::conversions
