// The nesting limit of the reader, counted on the library's own events.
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

std::string TooDeep(int line, int column) {
  return "yaml: line " + std::to_string(line) + ", column " + std::to_string(column) + ": nesting deeper than 256 levels";
}

// Mappings nested by indentation, one key a line, the last holding x.
std::string IndentedMappings(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += std::string(static_cast<size_t>(i), ' ') + (i + 1 < levels ? "a:\n" : "a: x\n");
  return out;
}

// Refused where the library opens the level past the limit. A run that is
// never closed is, to the library, a key in each level (a mapping of one
// pair without braces): two levels a bracket.
TEST(YamlNesting, NestingPastTheLimitIsRefusedWhereTheLibraryOpensTheLevelTooMany) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: reads
  };
  const Case cases[] = {
      {"exactly the limit", Repeat("[", 256) + Repeat("]", 256), ""},
      {"one past it, closed", Repeat("[", 257) + Repeat("]", 257), TooDeep(1, 257)},
      {"never closed", Repeat("{", 300), TooDeep(1, 256)},
      {"sequences and mappings mixed", Repeat("[{a: ", 150), TooDeep(1, 5 * 85 + 1)},
      {"one per line", Repeat("[\n", 300), TooDeep(129, 1)},
      {"under a block mapping", "a:\n  - " + Repeat("[", 300), TooDeep(2, 4 + 128)},
      {"items quoted and commented", Repeat("['a[', \"b{\", # [[\n", 260), TooDeep(129, 1)},
      {"after a tag and an anchor", "!t &x " + Repeat("[ ", 260), TooDeep(1, 7 + 2 * 128)},
      // A node is placed where its anchor or tag is.
      {"each after an anchor", Repeat("[&a ", 257) + Repeat("]", 257), TooDeep(1, 4 * 255 + 2)},
      {"each after a tag", Repeat("[!t ", 257) + Repeat("]", 257), TooDeep(1, 4 * 255 + 2)},
      {"block sequences, exactly the limit", Repeat("- ", 256) + "x", ""},
      {"block sequences, one past it", Repeat("- ", 257) + "x", TooDeep(1, 2 * 256 + 1)},
      {"mappings by indentation, exactly the limit", IndentedMappings(256), ""},
      {"mappings by indentation, one past it", IndentedMappings(257), TooDeep(257, 257)},
  };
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
    auto node = ParseNode(c.text);
    EXPECT_TRUE(node) << node.error().Message();
    if (!node || c.want.empty()) continue;
    const Node* scalar = c.path.empty() ? &*node : node->Find(c.path);
    EXPECT_NE(scalar, nullptr);
    if (scalar != nullptr) {
      EXPECT_EQ(scalar->text, c.want);
    }
  }
}

// Texts whose brackets a count of its own once placed otherwise than the
// library: each reads, or is refused for something else than its nesting.
TEST(YamlNesting, ShallowTextsAreNotRefusedForTheirNesting) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"a lone CR is text", "\r[", true},
      {"a lone CR does not end a comment", "#\r[x", true},
      {"a lone CR inside a plain value", "a: b\r[[c]]", true},
      {"a lone CR inside a key", "a\r: [[x]]", true},
      {"a lone CR starts no line", "a\rb: [[x]]", true},
      {"a tag ends before a character no tag holds", "!!b^o[x", true},
      {"a tag ends before a control character", "!\x19[", true},
      {"a quoted scalar right after a tag", "!t\"[x\"", true},
      {"a verbatim tag holds brackets", "!<a[b]> [c]", true},
      {"nothing after a root literal", "|\n x\n[[y]]", true},
      {"nothing after a complete root on its line", "\"a\" [[x]]", true},
      {"a comma at the top ends an empty root", ",: [", true},
      {"a less indented line ends the root mapping", " :\n[", true},
      {"a new key of a block mapping", "a: 1\n[[x]]: 2", false},
      {"pairs without braces add no level", "[{[x]: y}, [? [z]]]", false},
      {"after a byte-order mark", "\xEF\xBB\xBF[[x]]", true},
      {"left open at the end of the text", "a: [{b: [[x, ", false},
      {"left open over lines", "- [\n  [x,\n  [", false},
      {"left open in a quoted scalar at the end", "[[\"a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = ParseNode(c.text);
    EXPECT_EQ(node.has_value(), c.reads) << (node ? "" : node.error().Message());
    if (!node) {
      EXPECT_EQ(node.error().Message().find("nesting deeper"), std::string::npos) << node.error().Message();
    }
  }
}

TEST(YamlNesting, AMebibyteOfOpeningBracketsIsRefusedAtTheLimit) {
  // The library reads the whole run ahead before its first event (seconds,
  // and about 240 bytes of memory a bracket); the limit stops it after.
  struct Case {
    char bracket;
    int column;  // "[": a key in each level, two levels a bracket
  };
  for (const auto& c : {Case{'[', 129}, Case{'{', 256}}) {
    SCOPED_TRACE(std::string(1, c.bracket));
    const std::string text(1 << 20, c.bracket);
    auto node = ParseNode(text);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().Message(), TooDeep(1, c.column));
  }
}

}  // namespace
}  // namespace morvath::common::yaml
