#include "Common/json/json.h"

#include <gtest/gtest.h>

namespace morvath::common::json {
namespace {

struct Task {
  std::string Id;
  int RebootCount = 0;
  std::string Status;
  std::optional<std::string> Note;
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
  Stage s{"boot", {{"boot-a-0", 2, "running", std::nullopt}, {"boot-b-0", 0, "pending", "n"}}};
  const std::string text = Encode(s);
  EXPECT_EQ(text,
            R"({"stage":"boot","tasks":[{"id":"boot-a-0","rebootCount":2,"status":"running"},)"
            R"({"id":"boot-b-0","rebootCount":0,"status":"pending","note":"n"}]})");
  auto back = Decode<Stage>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(Encode(*back), text);
  EXPECT_EQ(Write(Parse(R"({"a":[1,{}],"b":[]})").value(), "  "), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(Json, BadInputIsAnErrorNotACrash) {
  const char* bad[] = {"", "{", "{\"id\": }", "[1,2", "nul", "\"\\u12\""};
  for (const char* t : bad) EXPECT_FALSE(Parse(t)) << t;
  EXPECT_FALSE(Parse(std::string(100000, '[')));
  EXPECT_FALSE(Decode<Task>(R"({"rebootCount":"two"})"));
  EXPECT_FALSE(Decode<Task>(R"({"rebootCount":1.5})"));
  EXPECT_FALSE(Decode<Task>(R"({"rebootCount":99999999999})"));
  EXPECT_FALSE(Decode<Task>(R"({"other":1})", {.rejectUnknownKeys = true}));
  EXPECT_TRUE(Decode<Task>(R"({"other":1})"));
}

TEST(Json, ValuesKeepTypesAndText) {
  auto v = Parse(R"({"s":"x\u00e9","i":-3,"u":18446744073709551615,"f":2.5,"b":true,"n":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("s")->AsString(), "x\xC3\xA9");
  EXPECT_EQ(v->Find("i")->AsInt(), -3);
  EXPECT_TRUE(v->Find("u")->IsUint());
  EXPECT_EQ(v->Find("f")->TypeName(), "float64");
  EXPECT_TRUE(v->Find("n")->IsNull());
  EXPECT_EQ(Write(Value::String("a\"\\\n\x01")), R"("a\"\\\n\u0001")");
}

}  // namespace
}  // namespace morvath::common::json
