/*
 * Checks the flow-depth scan both through ParseNode, whose error messages show where a text is
 * refused, and directly through FirstTooDeepFlow. One table pushes brackets past the limit,
 * another hides them in scalars, tags, comments and later documents, and a third pins the scan's
 * count against the levels the library itself reads. A last case feeds a mebibyte of brackets to
 * show that the refusal comes at the first bracket too many.
 */
#include "Common/yaml/depth_scan.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/yaml/yaml.h"

namespace morvath::common::yaml {
namespace {

std::string Repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Builds the exact message ParseNode gives for a refusal, with the line and column of the bracket
// that opens level 257.
std::string TooDeep(int line, int column) {
  return "yaml: line " + std::to_string(line) + ", column " + std::to_string(column) + ": nesting deeper than 256 levels";
}

TEST(YamlNesting, FlowCollectionsPastTheLimitAreRefusedAtTheFirstOneTooMany) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: reads
  };
  // Columns follow from byte counts. Each "[{a: " unit is 5 bytes and opens two levels, so level
  // 257 is the "[" of unit 129, at byte 5*128, column 641. In the tag case, "!t &x " takes 6
  // bytes, so the 257th "[ " sits at column 7+2*256.
  const Case cases[] = {
      {"exactly the limit", Repeat("[", 256) + Repeat("]", 256), ""},
      {"one past it, closed", Repeat("[", 257) + Repeat("]", 257), TooDeep(1, 257)},
      {"never closed", Repeat("{", 300), TooDeep(1, 257)},
      {"sequences and mappings mixed", Repeat("[{a: ", 150), TooDeep(1, 5 * 128 + 1)},
      {"one per line", Repeat("[\n", 300), TooDeep(257, 1)},
      {"under a block mapping", "a:\n  - " + Repeat("[", 300), TooDeep(2, 4 + 257)},
      {"items quoted and commented", Repeat("['a[', \"b{\", # [[\n", 260), TooDeep(257, 1)},
      {"after a tag and an anchor", "!t &x " + Repeat("[ ", 260), TooDeep(1, 7 + 2 * 256)},
  };
  // SCOPED_TRACE names the failing case, since all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = ParseNode(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(node) << node.error().Message();
    } else {
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error().Message(), c.want);
    }
  }
}

TEST(YamlNesting, BracketsThatOpenNoCollectionAreNotCounted) {
  const std::string b(300, '[');
  const std::string c(300, '{');
  struct Case {
    const char* name;
    std::string text;
    std::string path;  // the key holding the scalar, empty for the root
    std::string want;
  };
  // Each text holds 300 brackets that must not count. Where path and want are set, the parsed
  // scalar must also hold the brackets as text, which shows they were read as content.
  const Case cases[] = {
      {"plain value", "a: x" + b, "a", "x" + b},
      {"plain value on a further line", "a: word\n  " + b, "a", "word " + b},
      {"plain value under its key, less indented further line", "a:\n  word\n " + b, "a", "word " + b},
      {"plain item on a further line", "- word\n  " + b, "", ""},
      {"root plain scalar on a further line", "word\n" + b, "", "word " + b},
      {"literal", "a: |\n  " + b + "\nb: 1", "a", b + "\n"},
      {"folded with its indentation given", "a: >2\n   " + b + "\n", "a", " " + b + "\n"},
      {"literal under a marker and a directive", "%YAML 1.2\n--- |\n x" + b + "\n", "", "x" + b + "\n"},
      {"literal in a compact nested sequence", "- - |\n   " + b + "\n- b", "", ""},
      {"literal as an explicit key", "? |\n  " + b + "\n: v", "", ""},
      {"double quoted over lines", "a: \"x\n  " + b + "\\\"\"", "a", "x " + b + "\""},
      {"single quoted with a doubled quote", "a: 'it''s " + b + "'", "a", "it's " + b},
      {"comment line", "# " + b + "\na: 1", "a", "1"},
      {"comment after a value", "a: 1 # " + b, "a", "1"},
      {"quoted items in a flow sequence", "a: [\"" + b + "\", '" + c + "']", "", ""},
      {"comment in a flow sequence", "a: [x # " + b + "\n]", "", ""},
      {"plain after a tag", "a: !t x" + b, "a", "x" + b},
      {"a later document", "a: 1\n---\n" + b, "a", "1"},
      {"after a quoted root scalar", "\"a\"\n" + b, "", "a"},
      {"after a flow root on its own line", "{a: 1}\n" + b, "a", "1"},
      {"after a flow root over lines", "[x,\n y]\n" + b, "", ""},
      {"plain value after a lone CR, which is text", "a: x\r" + b, "a", "x\r" + b},
      {"quoted value right after a tag", "a: !t\"" + b + "\"", "a", b},
      {"plain value right after a tag", "a: !t^" + b, "a", "^" + b},
      {"after a root literal", "|\n x\n" + b, "", "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scan must find nothing at the reader's own limit, and the parse must then succeed on its
    // own.
    EXPECT_EQ(FirstTooDeepFlow(c.text, kMaxDepth).has_value(), false);
    auto node = ParseNode(c.text);
    EXPECT_TRUE(node) << node.error().Message();
    if (!node || c.want.empty()) continue;
    // An empty path means the root node is the scalar checked.
    const Node* scalar = c.path.empty() ? &*node : node->Find(c.path);
    EXPECT_NE(scalar, nullptr);
    if (scalar != nullptr) {
      EXPECT_EQ(scalar->text, c.want);
    }
  }
}

// The count follows the library's tokens both ways: no more levels than it
// reads, none of them missed, and the deepest counted at the bracket that
// opens it (positions as the library gives them, lines ending at "\n" only).
TEST(YamlNesting, TheCountAgreesWithTheLevelsTheLibraryReads) {
  // Every expected position counts bytes on lines that end at "\n" only, and starts after a
  // byte-order mark.
  struct Case {
    const char* name;
    std::string text;
    int depth;  // the flow levels the library reads
    TextPosition deepest;  // where the first of them opens
  };
  // In "a\r: [[x]]" the CR is text, so the second "[" is byte 5, column 6. The three cases left
  // open at the end still count, because the library reads to the end before it fails.
  const Case cases[] = {
      {"a lone CR is text", "\r[", 0, {}},
      {"a lone CR does not end a comment", "#\r[x", 0, {}},
      {"a lone CR inside a plain value", "a: b\r[[c]]", 0, {}},
      {"a lone CR inside a key", "a\r: [[x]]", 2, {1, 6}},
      {"a lone CR starts no line", "a\rb: [[x]]", 2, {1, 7}},
      {"a tag ends before a character no tag holds", "!!b^o[x", 0, {}},
      {"a tag ends before a control character", "!\x19[", 0, {}},
      {"a quoted scalar right after a tag", "!t\"[x\"", 0, {}},
      {"a verbatim tag holds brackets", "!<a[b]> [c]", 1, {1, 9}},
      {"nothing after a root literal", "|\n x\n[[y]]", 0, {}},
      {"nothing after a complete root on its line", "\"a\" [[x]]", 0, {}},
      {"a comma at the top ends an empty root", ",: [", 0, {}},
      {"a less indented line ends the root mapping", " :\n[", 0, {}},
      {"a new key of a block mapping", "a: 1\n[[x]]: 2", 2, {2, 2}},
      {"pairs without braces add no level", "[{[x]: y}, [? [z]]]", 3, {1, 3}},
      {"after a byte-order mark", "\xEF\xBB\xBF[[x]]", 2, {1, 2}},
      // The library reads up to the end before it stops on what is left open.
      {"left open at the end of the text", "a: [{b: [[x, ", 4, {1, 10}},
      {"left open over lines", "- [\n  [x,\n  [", 3, {3, 3}},
      {"left open in a quoted scalar at the end", "[[\"a", 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit equal to the true depth nothing may be refused, so the scan counts no level the
    // library does not read.
    EXPECT_FALSE(FirstTooDeepFlow(c.text, c.depth).has_value());
    if (c.depth == 0) continue;
    // One below the true depth, the deepest level must be refused at its own opening bracket, so
    // the scan misses none of the levels.
    auto deepest = FirstTooDeepFlow(c.text, c.depth - 1);
    EXPECT_TRUE(deepest.has_value());
    if (!deepest) continue;
    EXPECT_EQ(deepest->line, c.deepest.line);
    EXPECT_EQ(deepest->column, c.deepest.column);
  }
}

// Only the error's column is checked. Column 257 means the refusal came at the 257th bracket of
// the 1048576 given.
TEST(YamlNesting, AMebibyteOfOpeningBracketsIsRefusedAtTheFirstTooDeep) {
  // The library alone takes seconds for this (it reads the whole run ahead):
  // the error's column shows the scan refused it before the library read on.
  for (char bracket : {'[', '{'}) {
    SCOPED_TRACE(std::string(1, bracket));
    // 1 << 20 is 1048576 bytes, all the same bracket.
    const std::string text(1 << 20, bracket);
    auto node = ParseNode(text);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().Message(), TooDeep(1, 257));
  }
}

}  // namespace
}  // namespace morvath::common::yaml
