#include "Common/text/powershell.h"

#include <gtest/gtest.h>

namespace morvath::common::text {
namespace {

TEST(PsSingleQuotedTest, DoublesEveryKindOfSingleQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {R"(C:\ProgramData\Talvern)", R"(C:\ProgramData\Talvern)"},
      {"it's", "it''s"},
      {"''", "''''"},
      // Typographic quotes end a literal too.
      {"a\u2018b\u2019c", "a\u2018\u2018b\u2019\u2019c"},
      {"\u201a\u201b", "\u201a\u201a\u201b\u201b"},
      // Neighbours that are no quotes stay single.
      {"\u2017\u201c", "\u2017\u201c"},
      // A cut-off sequence at the end is left as it is.
      {"x\xE2\x80", "x\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(PsSingleQuoted(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace morvath::common::text
