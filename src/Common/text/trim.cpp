#include "Common/text/trim.h"

#include "Common/text/utf.h"

namespace morvath::common::text {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    char32_t cp;
    if (!NextUtf8(s, next, cp) || !IsUnicodeSpace(cp)) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // The last sequence starts at most three continuation bytes back; it
    // counts only when it is valid and ends exactly at `end`.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && IsContinuationByte(s[start])) --start;
    size_t next = start;
    char32_t cp;
    if (!NextUtf8(s.substr(0, end), next, cp) || next != end || !IsUnicodeSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace morvath::common::text
