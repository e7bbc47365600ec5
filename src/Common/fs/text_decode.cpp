#include "Common/fs/text_decode.h"

#include <cstdint>

#include "Common/text/utf.h"

namespace morvath::common::fs {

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
  return morvath::common::text::Utf16ToUtf8Lossy(units);
}

struct Zeros {
  size_t even = 0, odd = 0;
};
Zeros CountZeros(std::string_view bytes) {
  Zeros z;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') continue;
    if (i % 2 == 0) ++z.even; else ++z.odd;
  }
  return z;
}

}  // namespace

std::string DecodeToUtf8(std::string_view bytes) {
  Zeros zeros = CountZeros(bytes);
  // UTF-16 text of the ASCII range is valid UTF-8 too; its zero bytes, all at
  // even or all at odd offsets and filling at least half of them, give it away.
  // A stray zero in UTF-8 text (a C string written with its terminator) does not.
  const size_t evenSlots = (bytes.size() + 1) / 2, oddSlots = bytes.size() / 2;
  bool utf16Zeros = (zeros.odd == 0 && zeros.even * 2 >= evenSlots && zeros.even > 0) ||
                    (zeros.even == 0 && zeros.odd * 2 >= oddSlots && zeros.odd > 0);
  if (!utf16Zeros && morvath::common::text::IsValidUtf8(bytes)) return std::string(bytes);
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    auto u16 = morvath::common::text::Utf8ToUtf16Lossy(bytes.substr(3));
    return morvath::common::text::Utf16ToUtf8Lossy(u16);
  }
  if (bytes.starts_with("\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
  return DecodeUtf16(bytes, zeros.even > zeros.odd);
}

}  // namespace morvath::common::fs
