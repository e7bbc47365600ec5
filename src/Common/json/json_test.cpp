/*
 * Tests the JSON layer in pairs of write and read: records declared through Fields() tuples encode
 * in field order and decode back, malformed or over-deep text and mistyped fields give errors
 * instead of crashes, whole floats reach integer fields only inside each type's range, and numbers
 * read back as the kind they were written from.
 */
#include "Common/json/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morvath::common::json {
namespace {

struct Task {
  std::string Id;
  int RebootCount = 0;
  std::string Status;
  std::optional<std::string> Note;
  // Each Field gives the member name, the JSON key and the member pointer. With kOmitEmpty, an
  // empty Note leaves no "note" key, as the first task below shows.
  static constexpr auto Fields() {
    return std::tuple{Field{"Id", "id", &Task::Id}, Field{"RebootCount", "rebootCount", &Task::RebootCount},
                      Field{"Status", "status", &Task::Status}, Field{"Note", "note", &Task::Note, kOmitEmpty}};
  }
};

struct Stage {
  std::string Name;
  std::vector<Task> Tasks;
  static constexpr auto Fields() {
    return std::tuple{Field{"Name", "stage", &Stage::Name}, Field{"Tasks", "tasks", &Stage::Tasks}};
  }
};

TEST(Json, RecordsRoundTripInFieldOrder) {
  // The first task's Note is nullopt, so its object has no "note"; the second has "n" and keeps
  // the key last, in field order.
  Stage s{"boot", {{"boot-a-0", 2, "running", std::nullopt}, {"boot-b-0", 0, "pending", "n"}}};
  const std::string text = Encode(s);
  EXPECT_EQ(text,
            R"({"stage":"boot","tasks":[{"id":"boot-a-0","rebootCount":2,"status":"running"},)"
            R"({"id":"boot-b-0","rebootCount":0,"status":"pending","note":"n"}]})");
  auto back = Decode<Stage>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(Encode(*back), text);
  // With an indent, an empty array or object still prints as "[]" or "{}" on one line.
  EXPECT_EQ(Write(Parse(R"({"a":[1,{}],"b":[]})").value(), "  "), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(Json, BadInputIsAnErrorNotACrash) {
  const char* bad[] = {"", "{", "{\"id\": }", "[1,2", "nul", "\"\\u12\""};
  for (const char* t : bad) EXPECT_FALSE(Parse(t)) << t;
  // Refused by the depth check at the 257th bracket, before the parser sees it.
  EXPECT_FALSE(Parse(std::string(100000, '[')));
  // A string, a fraction and a number larger than an int can hold each fail for an int field.
  EXPECT_FALSE(Decode<Task>(R"({"rebootCount":"two"})"));
  EXPECT_FALSE(Decode<Task>(R"({"rebootCount":1.5})"));
  EXPECT_FALSE(Decode<Task>(R"({"rebootCount":99999999999})"));
  EXPECT_FALSE(Decode<Task>(R"({"other":1})", {.rejectUnknownKeys = true}));
  // Without rejectUnknownKeys, an unknown key is skipped.
  EXPECT_TRUE(Decode<Task>(R"({"other":1})"));
}

// Whole floats convert to integers only inside the type's range. The largest
// int64 and uint64 are no doubles: as doubles they round up to 2^63 and 2^64,
// which must not pass.
TEST(Json, WholeFloatsConvertOnlyWithinTheRange) {
  struct Wide {
    int64_t I = 0;
    uint64_t U = 0;
    int32_t S = 0;
    uint8_t B = 0;
    static constexpr auto Fields() {
      return std::tuple{Field{"I", "i", &Wide::I}, Field{"U", "u", &Wide::U}, Field{"S", "s", &Wide::S},
                        Field{"B", "b", &Wide::B}};
    }
  };
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"i": 9223372036854775808.0})", false},
      {R"({"i": 9223372036854774784.0})", true},  // the largest double below 2^63
      {R"({"i": -9223372036854775808.0})", true},
      {R"({"i": -9223372036854777856.0})", false},
      {R"({"u": 18446744073709551616.0})", false},
      {R"({"u": 18446744073709549568.0})", true},
      {R"({"u": -1.0})", false},
      {R"({"u": -0.0})", true},
      {R"({"s": 2147483648.0})", false},
      {R"({"s": 2147483647.0})", true},
      {R"({"s": -2147483648.0})", true},
      {R"({"s": -2147483649.0})", false},
      {R"({"b": 256.0})", false},
      {R"({"b": 255.0})", true},
      {R"({"i": 1e300})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode<Wide>(c.json).has_value(), c.ok) << c.json;
  auto exact = Decode<Wide>(R"({"i": -9223372036854775808.0, "u": 18446744073709549568.0})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->I, INT64_MIN);
  EXPECT_EQ(exact->U, 18446744073709549568ull);
}

TEST(Json, ValuesKeepTypesAndText) {
  // 18446744073709551615 is above INT64_MAX, so the builder keeps it as Uint, while -3 stays Int.
  auto v = Parse(R"({"s":"x\u00e9","i":-3,"u":18446744073709551615,"f":2.5,"b":true,"n":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("s")->AsString(), "x\xC3\xA9");
  EXPECT_EQ(v->Find("i")->AsInt(), -3);
  EXPECT_TRUE(v->Find("u")->IsUint());
  EXPECT_EQ(v->Find("f")->TypeName(), "float64");
  EXPECT_TRUE(v->Find("n")->IsNull());
  EXPECT_EQ(Write(Value::String("a\"\\\n\x01")), R"("a\"\\\n\u0001")");
}

// A number reads back as the kind it was written from: a float, whole or not,
// never comes back as an integer (nor -0.0 as the integer 0).
TEST(Json, NumbersReadBackAsTheirOwnKind) {
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {Value::Float(-0.0), "-0.0"},
      {Value::Float(0.0), "0.0"},
      {Value::Float(1.0), "1.0"},
      {Value::Float(-3.0), "-3.0"},
      {Value::Float(2.5), "2.5"},
      {Value::Float(123456789.0), "123456789.0"},
      {Value::Float(1e20), "1e+20"},
      {Value::Float(1e21), "1e+21"},
      {Value::Float(-1e-7), "-1e-07"},
      {Value::Int(0), "0"},
      {Value::Int(-3), "-3"},
      {Value::Uint(18446744073709551615ull), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    const std::string text = Write(c.value);
    EXPECT_EQ(text, c.text);
    auto back = Parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->kind(), c.value.kind()) << text;
    EXPECT_EQ(back->AsNumber(), c.value.AsNumber()) << text;
    // -0.0 compares equal to 0.0, so only signbit shows whether the sign survived.
    EXPECT_EQ(std::signbit(back->AsNumber()), std::signbit(c.value.AsNumber())) << text;
  }
}

}  // namespace
}  // namespace morvath::common::json
