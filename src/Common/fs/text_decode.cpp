#include "Common/fs/text_decode.h"

#include <cstdint>

#include "Common/text/utf.h"

namespace morvath::fs {

namespace {

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<uint8_t>(bytes[i]);
    auto b1 = static_cast<uint8_t>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0));
  }
  if (bytes.size() % 2 != 0) units.push_back(u'\uFFFD');
  return text::Utf16ToUtf8Lossy(units);
}

bool LooksBigEndian(std::string_view bytes) {
  size_t evenZeros = 0, oddZeros = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') continue;
    if (i % 2 == 0) ++evenZeros; else ++oddZeros;
  }
  return evenZeros > oddZeros;
}

}  // namespace

std::string DecodeToUtf8(std::string_view bytes) {
  if (text::IsValidUtf8(bytes)) return std::string(bytes);
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    auto u16 = text::Utf8ToUtf16Lossy(bytes.substr(3));
    return text::Utf16ToUtf8Lossy(u16);
  }
  if (bytes.starts_with("\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
  return DecodeUtf16(bytes, LooksBigEndian(bytes));
}

}  // namespace morvath::fs
