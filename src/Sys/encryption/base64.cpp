#include "Sys/encryption/base64.h"

#include <array>
#include <cstdint>

#include "Common/secret/secret.h"
#include "Types/format.h"

namespace morvath::sys::encryption {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte %d", static_cast<uint64_t>(at)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                       uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  // Reserved once: the text may be key material, and a regrown buffer would
  // leave a copy behind.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int count = 0;  // symbols of the current quantum of four
  int pad = 0;
  auto corrupt = [&](size_t at) {
    morvath::common::secret::Wipe(out);
    return Fail(Corrupt(at));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only fill the third and fourth symbol of the last quantum.
      if (count < 2) return corrupt(i);
      ++pad;
      ++count;
      acc <<= 6;
      if (count < 4) continue;
      for (size_t j = i + 1; j < text.size(); ++j)
        if (text[j] != '\r' && text[j] != '\n') return corrupt(j);
      out += static_cast<char>((acc >> 16) & 0xFF);
      if (pad == 1) out += static_cast<char>((acc >> 8) & 0xFF);
      return out;
    }
    if (pad > 0) return corrupt(i);
    const int8_t v = kDecode[c];
    if (v < 0) return corrupt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  // A quantum cut short, padded or not.
  if (count != 0) return corrupt(text.size());
  return out;
}

}  // namespace morvath::sys::encryption
