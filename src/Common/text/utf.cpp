/*
 * Converts text between UTF-8, UTF-16 and code points with one decoder and one encoder for each
 * encoding. Decode8 and Decode16 each read one code point and move the index on; Encode8 and
 * Encode16 each append one. The strict and lossy conversions share the To16 and To8 loops, chosen
 * by a template flag, and differ only at an invalid sequence: the strict form stops and reports
 * the position, and the lossy form writes U+FFFD and goes on. Every decode call moves the index
 * forward by at least one, so each loop over a text ends.
 */
#include "Common/text/utf.h"

namespace morvath::common::text {
namespace {

// Written in place of each invalid sequence by the lossy paths and by CodePointToUtf8.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; returns false on an invalid sequence and
// advances i past the offending byte.
bool Decode8(std::string_view s, size_t& i, char32_t& cp) {
  // Precondition: i < s.size(); every caller loops only while i is inside the text.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  int len;
  char32_t min;
  // The lead byte gives the length and its own payload bits. min is the smallest value that needs
  // this length, so an overlong form fails below: 0xC0 0xA0 decodes to 0x20, which is below 0x80.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or a byte 0xF8..0xFF cannot start a sequence.
    ++i;
    return false;
  }
  // A sequence cut short by the end of the text consumes only its lead byte, so the bytes after it
  // are decoded on their own.
  if (i + len > s.size()) {
    ++i;
    return false;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    // Each continuation byte adds six bits. E2 82 AC gives 0x2, then 0x2 << 6 | 0x02 = 0x82, then
    // 0x82 << 6 | 0x2C = 0x20AC.
    cp = cp << 6 | (b & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates, which UTF-8 may not carry, all fail.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}

// Writes the shortest form for cp without checking the value; CodePointToUtf8 replaces surrogates
// and out-of-range values before calling it.
void Encode8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A value from U+10000 up becomes a pair. For U+1F600, 0xF600 >> 10 = 0x3D gives 0xD83D, and
// 0xF600 & 0x3FF = 0x200 gives 0xDE00.
void Encode16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Precondition: i < s.size(). A lone low surrogate, or a high one without a low one after it,
// fails with i past that single unit.
bool Decode16(std::u16string_view s, size_t& i, char32_t& cp) {
  char16_t u = s[i++];
  if (u < 0xD800 || u > 0xDFFF) {
    cp = u;
    return true;
  }
  if (u >= 0xDC00 || i >= s.size() || s[i] < 0xDC00 || s[i] > 0xDFFF) return false;
  cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i++] - 0xDC00);
  return true;
}

template <bool kStrict>
Result<std::u16string> To16(std::string_view s) {
  std::u16string out;
  // No UTF-8 sequence yields more UTF-16 units than it has bytes, so this reservation covers the
  // whole output.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    char32_t cp;
    if (!Decode8(s, i, cp)) {
      // The position reported is at, because Decode8 has already moved i.
      if constexpr (kStrict) return Fail(Error("invalid UTF-8 at byte " + std::to_string(at)));
      cp = kReplacement;
    }
    Encode16(out, cp);
  }
  return out;
}

template <bool kStrict>
Result<std::string> To8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    char32_t cp;
    if (!Decode16(s, i, cp)) {
      if constexpr (kStrict) return Fail(Error("invalid UTF-16 at unit " + std::to_string(at)));
      cp = kReplacement;
    }
    Encode8(out, cp);
  }
  return out;
}

}  // namespace

std::u32string Utf8ToUtf32Lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    // Each offending byte becomes one U+FFFD, and decoding resumes at the next byte.
    if (!Decode8(s, i, cp)) cp = kReplacement;
    out += cp;
  }
  return out;
}

std::string CodePointToUtf8(char32_t cp) {
  // The value is checked here because Encode8 would write it unchanged.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  std::string out;
  Encode8(out, cp);
  return out;
}

Result<std::u16string> Utf8ToUtf16(std::string_view s) { return To16<true>(s); }
Result<std::string> Utf16ToUtf8(std::u16string_view s) { return To8<true>(s); }
// The dereference meets no error: with kStrict false the loop never fails.
std::u16string Utf8ToUtf16Lossy(std::string_view s) { return *To16<false>(s); }
std::string Utf16ToUtf8Lossy(std::u16string_view s) { return *To8<false>(s); }

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!Decode8(s, i, cp)) return false;
  }
  return true;
}

bool NextUtf8(std::string_view s, size_t& i, char32_t& cp) { return Decode8(s, i, cp); }

void AppendUtf8(std::string& out, char32_t cp) { Encode8(out, cp); }

Result<std::u16string> Utf16WithTerminator(std::string_view text) {
  // The check comes before the conversion, because a NUL would end the string early for the Win32
  // callee.
  if (text.find('\0') != std::string_view::npos) return Fail(Error("invalid argument"));
  std::u16string out = Utf8ToUtf16Lossy(text);
  out.push_back(u'\0');
  return out;
}

}  // namespace morvath::common::text
