/*
 * Tests the single-byte character set reader against fixed byte strings. Each accepted name, in
 * varied letter case and alias spellings, must be recognised and must decode to the expected
 * UTF-8. Unmapped bytes, unknown names and shifted offsets must produce the exact error messages.
 */
#include "Common/text/single_byte.h"

#include <gtest/gtest.h>

#include <string>

namespace morvath::common::text {
namespace {

// The same byte decodes differently by set: 0x80 gives E2 82 AC under x-cp1252 but C2 80 under
// csISOLatin1, and 0x85 stays C2 85 under iso-8859-2. Each case therefore shows which table a name
// reached.
TEST(SingleByte, DecodesEachSetByItsPublishedMapping) {
  const struct {
    std::string Name;
    std::string Bytes;
    std::string Utf8;
  } cases[] = {
      {"windows-1252", "Caf\xE9 \x80 5", "Caf\xC3\xA9 \xE2\x82\xAC 5"},
      {"CP1252", "\x9F\xA0", "\xC5\xB8\xC2\xA0"},
      {"ISO-8859-1", "\xA4\x85\xFF", "\xC2\xA4\xC2\x85\xC3\xBF"},
      {"latin1", "\xE9", "\xC3\xA9"},
      {"iso8859-15", "\xA4", "\xE2\x82\xAC"},
      {"ISO_8859-5", "\xB0\xEF", "\xD0\x90\xD1\x8F"},
      {"iso-8859-2", "\x85", "\xC2\x85"},
      {"us-ascii", "plain <text/>", "plain <text/>"},
      // One character of each part that its own mapping places.
      {"iso-8859-2", "\xA1", "\xC4\x84"},
      {"iso-8859-3", "\xA1", "\xC4\xA6"},
      {"iso-8859-4", "\xA2", "\xC4\xB8"},
      {"iso-8859-5", "\xB0", "\xD0\x90"},
      {"iso-8859-6", "\xC1", "\xD8\xA1"},
      {"iso-8859-7", "\xC1", "\xCE\x91"},
      {"iso-8859-8", "\xE0", "\xD7\x90"},
      {"iso-8859-9", "\xDD", "\xC4\xB0"},
      {"iso-8859-10", "\xA1", "\xC4\x84"},
      {"iso-8859-11", "\xA1", "\xE0\xB8\x81"},
      {"iso-8859-13", "\xA1", "\xE2\x80\x9D"},
      {"iso-8859-14", "\xA1", "\xE1\xB8\x82"},
      {"iso-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"iso-8859-16", "\xA5", "\xE2\x80\x9E"},
      // Other names registered for the sets, and forms in common use.
      {"latin-1", "\xE9", "\xC3\xA9"},
      {"L1", "\x85", "\xC2\x85"},
      {"cp819", "\xE9", "\xC3\xA9"},
      {"IBM819", "\xE9", "\xC3\xA9"},
      {"iso_8859-1:1987", "\xE9", "\xC3\xA9"},
      {"csISOLatin1", "\x80", "\xC2\x80"},
      {"x-cp1252", "\x80", "\xE2\x82\xAC"},
      {"ascii", "plain", "plain"},
      {"ANSI_X3.4-1968", "plain", "plain"},
      {"latin2", "\xA1", "\xC4\x84"},
      {"csISOLatinGreek", "\xC1", "\xCE\x91"},
      {"latin5", "\xDD", "\xC4\xB0"},
      {"Latin-9", "\xA4", "\xE2\x82\xAC"},
      {"l10", "\xA5", "\xE2\x80\x9E"},
  };
  // Both calls get the same name, so recognition and decoding cannot disagree on a name without
  // the test failing.
  for (const auto& c : cases) {
    EXPECT_TRUE(IsSingleByteCharset(c.Name)) << c.Name;
    auto text = DecodeSingleByte(c.Name, c.Bytes);
    // ASSERT rather than EXPECT stops the loop before *text reads a missing value, and prints the
    // error message.
    ASSERT_TRUE(text) << c.Name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.Utf8) << c.Name;
  }
}

// Errors name the set as the caller spelt it ("ascii" versus "us-ascii") and quote an unknown
// name. Near misses such as a leading zero, an empty part number, part 12 and part 17 are refused.
TEST(SingleByte, RefusesBytesWithoutACharacterAndUnknownSets) {
  const struct {
    std::string Name;
    std::string Bytes;
    std::string Error;
  } cases[] = {
      {"windows-1252", "abc\x81", "the byte 0x81 at offset 3 is not a character in windows-1252"},
      {"iso-8859-3", "\xA5", "the byte 0xA5 at offset 0 is not a character in iso-8859-3"},
      {"iso-8859-7", "x\xAE", "the byte 0xAE at offset 1 is not a character in iso-8859-7"},
      {"us-ascii", "caf\xE9", "the byte 0xE9 at offset 3 is not a character in us-ascii"},
      {"ascii", "caf\xE9", "the byte 0xE9 at offset 3 is not a character in ascii"},
      {"utf-8", "x", "\"utf-8\" is not a character set of one byte a character that can be read"},
      {"iso-8859-12", "x", "\"iso-8859-12\" is not a character set of one byte a character that can be read"},
      {"iso-8859-17", "x", "\"iso-8859-17\" is not a character set of one byte a character that can be read"},
      {"iso-8859-01", "x", "\"iso-8859-01\" is not a character set of one byte a character that can be read"},
      {"iso-8859-", "x", "\"iso-8859-\" is not a character set of one byte a character that can be read"},
      {"windows-1251", "x", "\"windows-1251\" is not a character set of one byte a character that can be read"},
      {"shift_jis", "x", "\"shift_jis\" is not a character set of one byte a character that can be read"},
  };
  for (const auto& c : cases) {
    auto text = DecodeSingleByte(c.Name, c.Bytes);
    // This must fail before text.error() is read, hence ASSERT.
    ASSERT_FALSE(text) << c.Name;
    EXPECT_EQ(text.error().Message(), c.Error) << c.Name;
  }
  // IsSingleByteCharset must agree with DecodeSingleByte on refused names, and it also refuses
  // loose spellings such as "latin" and "l0".
  for (std::string_view unknown : {"utf-8", "utf-16", "iso-8859-12", "windows-1251", "windows-1250", "latin", "l0", ""})
    EXPECT_FALSE(IsSingleByteCharset(unknown)) << unknown;
  // Offsets count from where the bytes begin in their file.
  auto text = DecodeSingleByte("windows-1252", "ab\x8D", 3);
  ASSERT_FALSE(text);
  // 0x8D sits at index 2 of the bytes; with firstOffset 3 the message reports 2 + 3 = 5.
  EXPECT_EQ(text.error().Message(), "the byte 0x8D at offset 5 is not a character in windows-1252");
}

}  // namespace
}  // namespace morvath::common::text
