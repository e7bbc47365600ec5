#include "Common/yaml/yaml.h"

#include <cmath>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvath::common::yaml
