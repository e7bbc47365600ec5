/*
 * Checks a round trip through sequences of one to four bytes, and that invalid input is refused by
 * the strict forms and turned into U+FFFD by the lossy ones.
 */
#include "Common/text/utf.h"

#include <gtest/gtest.h>

namespace morvath::common::text {
namespace {

TEST(Utf, RoundTripsAndRefusesInvalidInput) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  auto wide = Utf8ToUtf16(s);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(*wide).value(), s);

  // A cut two-byte sequence, an overlong slash, an encoded surrogate, and a byte that starts no
  // sequence.
  for (std::string bad : {std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                          std::string("\xFF")}) {
    EXPECT_FALSE(Utf8ToUtf16(bad)) << "bytes should be refused";
    EXPECT_FALSE(IsValidUtf8(bad));
  }
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))));
  EXPECT_EQ(Utf16ToUtf8Lossy(std::u16string{u'x', char16_t(0xDC00)}), "x\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16Lossy("x\xFF"), u"x\uFFFD");
}

TEST(Utf, CodePoints) {
  EXPECT_EQ(Utf8ToUtf32Lossy("a\xC3\xA9\xF0\x9F\x98\x80"), U"a\u00e9\U0001F600");
  // Each bad byte is one replacement; the text after it is kept.
  EXPECT_EQ(Utf8ToUtf32Lossy("\xC3x\xFFy"), U"\uFFFDx\uFFFDy");
  EXPECT_EQ(CodePointToUtf8(U'\u20ac'), "\xE2\x82\xAC");
  EXPECT_EQ(CodePointToUtf8(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(CodePointToUtf8(0x110000), "\xEF\xBF\xBD");
}

TEST(Utf, Utf16WithTerminatorRefusesAnInnerNul) {
  // The expected string is built with length 6, so the terminating zero is part of what is
  // compared.
  EXPECT_EQ(Utf16WithTerminator("C:\\a\xC3\xA9").value(), std::u16string(u"C:\\a\u00e9\0", 6));
  EXPECT_EQ(Utf16WithTerminator("").value(), std::u16string(1, u'\0'));
  // Passing the length 8 keeps the inner NUL, which a plain C-string literal would end at.
  auto cut = Utf16WithTerminator(std::string("C:\\a\0.exe", 8));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "invalid argument");
}

}  // namespace
}  // namespace morvath::common::text
