#include "Common/text/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace morvath::common::text {
namespace {

// Every white space code point goes at either end, whatever its encoded
// length; other code points, and bytes of no valid sequence, stay and stop
// the trimming there.
TEST(TrimUnicodeSpace, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" \t true \r\n", "true"},
      {"true\u00A0", "true"},
      {"\u3000true", "true"},
      {"\u0085\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205F\u3000 x y \u00A0\u2001\u3000", "x y"},
      {"\u00A0\u3000", ""},
      // Inside the text nothing changes.
      {"a\u00A0\u3000b", "a\u00A0\u3000b"},
      // Not white space: zero-width space, byte-order mark, U+1FFF, U+200B.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {"\u1FFFx\u200B", "\u1FFFx\u200B"},
      // Bytes of no valid sequence: the Latin-1 no-break space and next line
      // alone, a cut sequence, stray continuation bytes, an overlong blank.
      {"\xA0x\x85", "\xA0x\x85"},
      {"x\xE3\x80", "x\xE3\x80"},
      {"\x80\x80x\x80\x80\x80\x80", "\x80\x80x\x80\x80\x80\x80"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      // A whole space after an invalid byte still goes; the byte stays.
      {"x\xE2\u00A0", "x\xE2"},
      {"\u3000\xFF\u3000", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace morvath::common::text
