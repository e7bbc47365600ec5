#include "Common/yaml/yaml.h"

#include <cmath>

#include <gtest/gtest.h>

#include "Types/format.h"

namespace morvath::common::yaml {
namespace {

TEST(Yaml, PlainScalarsResolveUnderTheCoreSchema) {
  struct Case {
    std::string_view text;
    Value want;
  } cases[] = {
      {"~", Value()}, {"null", Value()}, {"NULL", Value()}, {"", Value()},
      {"true", Value::Bool(true)}, {"False", Value::Bool(false)},
      {"yes", Value::String("yes")}, {"off", Value::String("off")},  // YAML 1.1 booleans are text
      {"42", Value::Int(42)}, {"-7", Value::Int(-7)}, {"+3", Value::Int(3)}, {"0o17", Value::Int(15)},
      {"0x1F", Value::Int(31)}, {"012", Value::Int(12)},
      {"18446744073709551615", Value::Uint(18446744073709551615ull)},
      {"1.0", Value::Float(1.0)}, {"-2.5e3", Value::Float(-2500)}, {".5", Value::Float(0.5)},
      {"1.", Value::Float(1.0)}, {"1e", Value::String("1e")}, {"1.2.3", Value::String("1.2.3")},
      {"0x", Value::String("0x")}, {"12abc", Value::String("12abc")}, {"-", Value::String("-")},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlain(c.text), c.want) << c.text;
  EXPECT_TRUE(std::isinf(ResolvePlain("-.inf").AsFloat()));
  EXPECT_TRUE(std::isnan(ResolvePlain(".NaN").AsFloat()));
}

TEST(Yaml, QuotesAndTagsDecideTheType) {
  auto v = Parse("a: '1'\nb: \"true\"\nc: !!str 2\nd: !!float 3\ne: !!int \"4\"\nf: 5\n");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v->Find("a"), Value::String("1"));
  EXPECT_EQ(*v->Find("b"), Value::String("true"));
  EXPECT_EQ(*v->Find("c"), Value::String("2"));
  EXPECT_EQ(*v->Find("d"), Value::Float(3));
  EXPECT_EQ(*v->Find("e"), Value::Int(4));
  EXPECT_EQ(*v->Find("f"), Value::Int(5));
  // The node keeps the text as written.
  auto n = ParseNode("version: 1.0\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Find("version")->text, "1.0");
  EXPECT_EQ(n->Find("version")->line, 1);
  EXPECT_EQ(n->Find("version")->column, 10);
}

TEST(Yaml, WrittenValuesReadBackAsTheSameValues) {
  Value v = Value::MakeObject({
      {"texts", Value::MakeArray({Value::String("1.0"), Value::String("~"), Value::String("yes"),
                                  Value::String("a: b"), Value::String(" lead"), Value::String("line\nbreak"),
                                  Value::String("#x"), Value::String("- x"), Value::String("ünïcödé"),
                                  Value::String("crlf\r"), Value::String("\r")})},
      {"numbers", Value::MakeArray({Value::Int(-1), Value::Uint(18446744073709551615ull), Value::Float(2),
                                    Value::Float(0.1), Value::Float(-INFINITY)})},
      {"1", Value::Bool(true)},
      {"empty", Value::MakeObject()},
      {"none", Value()},
  });
  auto text = Write(v);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("ünïcödé"), std::string::npos) << "non-ASCII is written as it is";
  EXPECT_NE(text->find("\"1\": true"), std::string::npos) << *text;
  auto back = Parse(*text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *text;
  EXPECT_EQ(*back, v) << *text;
}

TEST(Yaml, AnchorCopiesCountTowardsTheNodeLimit) {
  // No alias at all: only the copies kept for the nested anchors grow, one
  // per level, which unchecked would exhaust memory on a small input.
  std::string text = "a: ";
  for (int i = 0; i < 200; ++i) text += "&a" + std::to_string(i) + " [";
  for (int i = 0; i < 6000; ++i) text += i ? ",1" : "1";
  text += std::string(200, ']') + "\n";
  auto n = ParseNode(text);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Message().find("aliases expanded"), std::string::npos) << n.error().Message();
  // Ordinary use of anchors stays well within the limit.
  auto ok = Parse("base: &b {x: 1, y: [1, 2]}\nother: *b\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok->Find("other"), *ok->Find("base"));
}

// yaml-cpp takes a quoted scalar that the input ends inside for a closed one
// when a line break comes last: the rest of the document would become text.
TEST(Yaml, AQuotedScalarThatIsNeverClosedIsAnError) {
  struct Case {
    std::string text;
    std::string where;  // the opening quote's line and column, and the message
  } cases[] = {
      {"a:\n  - content: \"echo hi\n  - b: 1\n", "line 2, column 14: the double-quoted scalar that starts here is never closed"},
      {"a: 'it''s\nb: 1\n", "line 1, column 4: the single-quoted scalar"},
      {"a: \"x\\\"\n", "line 1, column 4: the double"},  // an escaped quote does not close it
      {"a: \"x\\\\\\\"\n", "line 1, column 4: the double"},
      {"a: !!str \"open\n", "line 1, column 10: the double"},  // after the tag
      {"a: &n 'open\n", "line 1, column 7: the single"},
      {"\"key: 1\nb: 2\n", "line 1, column 1: the double"},
      {"- x\n- \xC3\xA9: \"open\n", "line 2, column 7: the double"},  // columns count bytes
      // Without a line break at the end yaml-cpp finds it itself, at the end.
      {"a: 'open", "line 1, column 9: illegal EOF in scalar"},
  };
  for (const auto& c : cases) {
    auto n = ParseNode(c.text, "cfg.yml");
    ASSERT_FALSE(n) << c.text;
    EXPECT_NE(n.error().Message().find("yaml: cfg.yml: "), std::string::npos) << n.error().Message();
    EXPECT_NE(n.error().Message().find(c.where), std::string::npos) << c.text << "\n" << n.error().Message();
  }
  // Closed ones stay valid, across lines too.
  auto v = Parse("a: \"two\n  lines\"\nb: 'it''s\n  ok'\nc: \"\\\"q\\\\\"\nd: !!str \"t\"\ne: |\n  \"block\n");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v->Find("a"), Value::String("two lines"));
  EXPECT_EQ(*v->Find("b"), Value::String("it's ok"));
  EXPECT_EQ(*v->Find("c"), Value::String("\"q\\"));
  EXPECT_EQ(*v->Find("d"), Value::String("t"));
  EXPECT_EQ(*v->Find("e"), Value::String("\"block\n"));
}

TEST(Yaml, EscapesGiveUtf8) {
  auto v = Parse("a: \"\\N|\\_|\\L|\\P|\\x85|\\u00e9|\\U0001F600|\\0\"\n");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Find("a")->AsString(),
            std::string("\xC2\x85|\xC2\xA0|\xE2\x80\xA8|\xE2\x80\xA9|\xC2\x85|\xC3\xA9|\xF0\x9F\x98\x80|\0", 26));
}

TEST(Yaml, TextHoldingANulByteOrAnEndOfTextMarkIsRefused) {
  const std::string nul = ": the text holds a NUL character";
  const std::string eot = ": the text holds the control character U+0004";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {std::string("B\0\0\0\0at n", 9), "line 1, column 2" + nul},  // would pass for UTF-32
      {std::string("a: 1\nb: x\0y\n", 12), "line 2, column 5" + nul},
      {std::string("\xFF\xFE" "a\0:\0 \0\0\0", 10), "line 1, column 4" + nul},  // UTF-16 of "a: \0"
      // yaml-cpp would read {a: "\x04b"}, cut the literal short, or take the
      // end of the sequence for a value indicator.
      {"a:\x04" "b\n", "line 1, column 3" + eot},
      {"a: |\n  x\x04y\nb: 1\n", "line 2, column 4" + eot},
      {"- [x]:\x04", "line 1, column 7" + eot},
      {std::string("\xFF\xFE" "a\0:\0 \0\x04\0", 10), "line 1, column 4" + eot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto n = ParseNode(c.text);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().Message().find(c.want), std::string::npos) << n.error().Message();
  }
}

// What the reader gives, the writer writes so that it reads back the same:
// escapes, noncharacters, document markers, controls, long keys.
TEST(Yaml, TextsThatNeedCareReadBackTheSame) {
  Value texts = Value::MakeArray({
      Value::String("\xC2\x85 and \xC2\xA0"), Value::String("\xEF\xBF\xBF"), Value::String("\xEF\xBF\xBF: x"),
      Value::String("\xEF\xBF\xBE\xEF\xB7\x90\xF4\x8F\xBF\xBF"), Value::String("--- x"), Value::String("... x"),
      Value::String("---"), Value::String("tab\there"), Value::String(std::string("nul\0", 4)),
      Value::String("del\x7F"), Value::String("bom\xEF\xBB\xBF"), Value::String("ls\xE2\x80\xA8"),
      Value::String("a #b"), Value::String("a#b"), Value::String("a: b"), Value::String("a:b"), Value::String("end:"),
      Value::String("- x"), Value::String("-x"), Value::String("? x"), Value::String("trailing "),
      Value::String("\"q\" \\"), Value::String("!tag"), Value::String("&a"), Value::String("*a"),
      Value::String("%x"), Value::String("@x"), Value::String("`x"), Value::String("|"), Value::String(">"),
      Value::String("[x"), Value::String("{x"), Value::String(",x"), Value::String("x]"),
  });
  Value doc = Value::MakeObject({
      {"texts", texts},
      {"--- key", Value::Int(1)},
      {"\xEF\xBF\xBF", Value::Int(2)},
      {std::string(1025, 'k'), Value::MakeArray({Value::Int(1), Value::MakeObject({{"x", Value::Int(2)}})})},
      {std::string(1030, 'm'), Value::MakeObject({{"y", Value::MakeArray({Value::Int(3)})}, {"z", Value()}})},
      {std::string(1026, 'n'), Value::MakeArray({Value::MakeArray({Value::Int(4)})})},
  });
  auto text = Write(doc);
  ASSERT_TRUE(text);
  auto back = Parse(*text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *text;
  EXPECT_EQ(*back, doc) << *text;
  EXPECT_NE(text->find("\"\\uffff\""), std::string::npos) << *text;
}

TEST(Yaml, WriterLayout) {
  Value v = Value::MakeObject({
      {"a", Value::MakeArray({Value::String("x"), Value::MakeArray({Value::String("y"), Value::String("z")}),
                              Value::MakeObject({{"k", Value::String("v")}, {"k2", Value::MakeArray({Value::Int(1)})}}),
                              Value(), Value::MakeArray()})},
      {"m", Value::MakeObject({{"n", Value::MakeObject({{"o", Value()}})}})},
      {"e", Value::MakeObject()},
      {std::string(1025, 'k'), Value::MakeObject({{"x", Value::Int(1)}, {"y", Value::Int(2)}})},
  });
  EXPECT_EQ(*Write(v), "a:\n  - x\n  -\n    - y\n    - z\n  - k: v\n    k2:\n      - 1\n  - null\n  - []\n"
                       "m:\n  n:\n    o: null\ne: {}\n? " + std::string(1025, 'k') + "\n: x: 1\n  y: 2\n");
  EXPECT_EQ(*Write(Value()), "null\n");
  EXPECT_EQ(*Write(Value::String("top")), "top\n");
  EXPECT_EQ(*Write(Value::MakeArray({Value::MakeArray({Value::String("a")})})), "-\n  - a\n");
}

// Nodes are written so that they read back the same: every scalar with its
// text, plain ones plain where they can stand so, quoted ones quoted, tags
// and aliases kept. Writing what was written gives the same text again.
TEST(Yaml, WrittenNodesReadBackTheSame) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      // Plain scalars that read as numbers, booleans or null keep their text.
      {"a: 010\nb: 1.10\nc: 0x10\nd: TRUE\ne: ~\nf:\ng: -1.5E-10\nh: [1e3, +1, .5, 1_000]\n",
       "a: 010\nb: 1.10\nc: 0x10\nd: TRUE\ne: null\nf: null\ng: -1.5E-10\nh:\n  - 1e3\n  - +1\n  - .5\n  - 1_000\n"},
      // Quoted and block scalars are written double-quoted.
      {"a: '010'\nb: 'it''s'\nc: \"x\\0y\\u00e9\"\nd: |\n  l1\n   l2\ne: >-\n  f\n  g\nf: ''\n",
       "a: \"010\"\nb: \"it's\"\nc: \"x\\x00y\xC3\xA9\"\nd: \"l1\\n l2\\n\"\ne: \"f g\"\nf: \"\"\n"},
      // Plain text that cannot stand plain on one line reads only as text.
      {"a: x\n  y\n\n  z\nb: a\tb\nc: a#b\nd: C:\\new folder\\\n", "a: \"x y\\nz\"\nb: \"a\\tb\"\nc: a#b\nd: C:\\new folder\\\n"},
      // Explicit tags, on scalars and collections.
      {"a: !!str 010\nb: !!int \"7\"\nc: !local x\nd: !<tag:example.com,2026:x> y\ne: ! 1\nf: !!map {k: v}\n"
       "g: ! [x]\nh: !!str\ni: !!seq []\nj: !<!a!b> z\n",
       "a: !!str 010\nb: !!int 7\nc: !local x\nd: !<tag:example.com,2026:x> y\ne: \"1\"\nf: !!map\n  k: v\n"
       "g: !\n  - x\nh: !!str \"\"\ni: !!seq []\nj: !<!a!b> z\n"},
      // Anchors and aliases; an anchor on a key is not written, so its
      // alias is written whole (and anchored for the aliases after it).
      {"base: &b {x: 1}\nother: *b\nlist: [&s 010, *s, &e , *e]\n&k key: v\nref: *k\nagain: *k\n",
       "base: &a1\n  x: 1\nother: *a1\nlist:\n  - &a2 010\n  - *a2\n  - &a3 null\n  - *a3\nkey: v\nref: &a4 key\nagain: *a4\n"},
      // Keys that need quotes.
      {"'010': a\n'a: b': c\n'': d\n? |\n  multi\n: e\n", "\"010\": a\n\"a: b\": c\n\"\": d\n\"multi\\n\": e\n"},
      // Properties of the document's own node.
      {"!!map\nk: v\n", "!!map\nk: v\n"},
      {"&r [a, [b]]\n", "&a1\n- a\n-\n  - b\n"},
      {"- &m {k: v}\n- [&n [x]]\n", "- &a1\n  k: v\n-\n  - &a2\n    - x\n"},
  };
  for (const auto& c : cases) {
    auto in = ParseNode(c.in);
    ASSERT_TRUE(in) << c.in;
    auto out = WriteNode(*in);
    ASSERT_TRUE(out) << c.in << "\n" << out.error().Message();
    EXPECT_EQ(*out, c.out) << c.in;
    auto back = ParseNode(*out);
    ASSERT_TRUE(back) << *out << "\n" << back.error().Message();
    EXPECT_EQ(*ToValue(*back), *ToValue(*in)) << c.in;
    EXPECT_EQ(*WriteNode(*back), *out) << c.in;
  }
}

TEST(Yaml, ATagWithoutAWrittenFormIsAnError) {
  auto in = ParseNode("%TAG !e! a>b\n---\nk: !e!x Qx7mango\n");
  ASSERT_TRUE(in) << in.error().Message();
  auto out = WriteNode(*in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "yaml: line 3, column 4: the tag has no written form");
}

// The reader's errors name a place and a kind, never text of the document:
// any value of a configuration may be a password, and the errors are logged.
TEST(Yaml, ErrorsQuoteNoTextOfTheDocument) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"a: \"Qx7\\qmango\"\n", "yaml: line 1, column 10: unknown escape character"},
      {"a: \"Qx7\\uD8A7mango\"\n", "yaml: line 1, column 14: invalid unicode"},
      {"Qx7mango: 1\nQx7mango: 2\n", "yaml: line 2, column 1: mapping key already defined at line 1"},
      {"a: !!int Qx7mango\n", "yaml: line 1, column 4: cannot read the scalar as !!int"},
      {"a: [!!float Qx7mango]\n", "yaml: line 1, column 5: cannot read the scalar as !!float"},
      {"a: {b: !!bool Qx7mango}\n", "yaml: line 1, column 8: cannot read the scalar as !!bool"},
      {"- !!null Qx7mango\n", "yaml: line 1, column 3: cannot read the scalar as !!null"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Message(), c.message) << c.text;
  }
}

// A mapping's keys are checked for repeats without walking the keys before
// each one: 80 000 keys would take seconds otherwise.
TEST(Yaml, RepeatedKeysAreFoundInLargeMappings) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  auto ok = Parse(text);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->AsObject().size(), 20000u);
  EXPECT_EQ(ok->AsObject()[19999].first, "k19999");
  text += "k123: again\n";
  auto repeated = Parse(text);
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().Message().find("line 20001, column 1: mapping key already defined at line 124"),
            std::string::npos)
      << repeated.error().Message();
}

// The keys a reader of fixed keys passes over, with their places; a member
// that defines an anchor holds what aliases elsewhere may use, and stays.
TEST(Yaml, UnreadKeysNameTheKeysOutsideTheKnownOnes) {
  auto node = ParseNode(
      "version: 1.0\n"
      "configs:\n"
      "  - stage: boot\n"
      "shared: &script\n"
      "  type: batch\n"
      "copy: *script\n"
      "nested:\n"
      "  - deeper: &inner 1\n"
      "Config: ~\n");
  ASSERT_TRUE(node) << node.error().Message();
  const std::string_view known[] = {"version", "config"};
  std::vector<std::string> got;
  for (const auto& k : UnreadKeys(*node, known)) got.push_back(Sprintf("%s@%d:%d", k.Key, k.Line, k.Column));
  EXPECT_EQ(got, (std::vector<std::string>{"configs@2:1", "copy@6:1", "Config@9:1"}));
  std::vector<std::string> suggested;
  for (const auto& k : UnreadKeys(*node, known)) suggested.push_back(k.Suggestion);
  EXPECT_EQ(suggested, (std::vector<std::string>{"config", "", "config"}));

  auto list = ParseNode("- a: 1\n");
  ASSERT_TRUE(list);
  EXPECT_TRUE(UnreadKeys(*list, known).empty()) << "a list has no keys";
}


// Only documents that hold anything count; a later one with bad syntax, or
// nested too deeply to read, is listed and ends the list; the first
// document reads as before.
TEST(Yaml, LaterDocumentsAreListedWithTheirPlaces) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a: 1\n", {}},
      {"---\na: 1\n", {}},
      {"a: 1\n---\n", {}},
      {"a: 1\n--- # nothing\n...\n", {}},
      {"a: 1\n...\n", {}},
      {"a: 1\n---\nb: 2\n", {"2:1"}},
      {"a: 1\n---\n---\nb: 2\n--- [x]\n", {"3:1", "5:1"}},
      {"a: 1\n...\nb: 2\n", {"3:1"}},
      {"a: 1\n--- x\n", {"2:1"}},
      {"a: 1\n---\nb: [\n---\nc: 3\n", {"2:1"}},
      {"a: 1\n---\nb: *nowhere\n", {"2:1"}},
      {"a: 1\n---\n" + std::string(5000, '[') + "\n---\nc: 3\n", {"2:1"}},
      // A token no node takes: the library would start there again and again.
      {"a: 1\n--- }\n", {"2:1"}},
  };
  for (const auto& c : cases) {
    std::vector<TextPosition> later;
    auto node = ParseNode(c.in, "", &later);
    ASSERT_TRUE(node) << c.in.substr(0, 60) << node.error().Message();
    ASSERT_TRUE(node->IsMapping());
    EXPECT_EQ(node->members[0].first, "a");
    std::vector<std::string> got;
    for (const auto& p : later) got.push_back(std::to_string(p.line) + ":" + std::to_string(p.column));
    EXPECT_EQ(got, c.want) << c.in.substr(0, 60);
  }
}

TEST(Yaml, MergeKeysAreFoundAtAnyDepthOnce) {
  auto node = ParseNode(
      "base: &base\n"
      "  <<: {x: 1}\n"
      "list:\n"
      "  - <<: *base\n"
      "    y: 2\n"
      "  - *base\n"
      "\"<<\": quoted\n");
  ASSERT_TRUE(node) << node.error().Message();
  std::vector<std::string> got;
  for (const auto& k : MergeKeys(*node)) got.push_back(Sprintf("%s@%d:%d", k.Key, k.Line, k.Column));
  EXPECT_EQ(got, (std::vector<std::string>{"<<@2:3", "<<@4:5", "<<@7:1"}));
}

TEST(Yaml, PlacesAreAppendedToMessages) {
  EXPECT_EQ(WithPlace("Unrecognized task: x", 3, 9), "Unrecognized task: x (line 3, column 9)");
  // The message's own trailing blank is the separator.
  EXPECT_EQ(WithPlace("Invalid Stage: boo ", 3, 14, "did you mean \"boot\"?"),
            "Invalid Stage: boo (line 3, column 14; did you mean \"boot\"?)");
  EXPECT_EQ(WithPlace("m", 0, 0), "m");
  EXPECT_EQ(WithPlace("m", 0, 0, "more"), "m (more)");
  EXPECT_TRUE(NamesPlace("yaml: line 3, column 5: bad"));
  EXPECT_TRUE(NamesPlace("x (line 12, column 1)"));
  EXPECT_FALSE(NamesPlace("the line , column 3"));
  EXPECT_FALSE(NamesPlace("online 3"));
  EXPECT_FALSE(NamesPlace("Unrecognized task: x"));
}

}  // namespace
}  // namespace morvath::common::yaml
