#include "TestSupport/call_recorder.h"

#include <gtest/gtest.h>

namespace morvath::testing {
namespace {

// Which of a run of calls fail, for each way of scripting a failure.
TEST(CallRecorder, FailuresHoldForTheCallsTheyName) {
  struct Case {
    const char* name;
    void (*script)(CallRecorder&);
    std::vector<bool> fails;  // for Op(a), Op(b), Op(a), Other(a), Op(a)
  } cases[] = {
      {"nothing scripted", [](CallRecorder&) {}, {false, false, false, false, false}},
      {"every call", [](CallRecorder& r) { r.FailOperation("Op", Error("no")); }, {true, true, true, false, true}},
      {"the next two", [](CallRecorder& r) { r.FailNext("Op", Error("no"), 2); }, {true, true, false, false, false}},
      {"one argument", [](CallRecorder& r) { r.FailOperationOn("Op", "a", Error("no")); }, {true, false, true, false, true}},
      {"cleared again",
       [](CallRecorder& r) {
         r.FailOperation("Op", Error("no"));
         r.FailOperation("Op", std::nullopt);
         r.FailOperationOn("Op", "a", Error("no"));
         r.FailOperationOn("Op", "a", std::nullopt);
       },
       {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    CallRecorder r;
    c.script(r);
    std::vector<bool> fails;
    for (auto [op, arg] : {std::pair{"Op", "a"}, {"Op", "b"}, {"Op", "a"}, {"Other", "a"}, {"Op", "a"}}) {
      fails.push_back(r.Record(op, {arg}).has_value());
    }
    EXPECT_EQ(fails, c.fails) << c.name;
    EXPECT_EQ(r.Count("Op"), 4u) << c.name;
  }
}

TEST(CallRecorder, AOneShotFailureComesBeforeTheStandingOne) {
  CallRecorder r;
  r.FailOperation("Op", Error("always"));
  r.FailNext("Op", Error("once"));
  EXPECT_EQ(r.Record("Op")->Message(), "once");
  EXPECT_EQ(r.Record("Op")->Message(), "always");
  EXPECT_EQ(r.Calls("Op"), (std::vector<RecordedCall>{{"Op", {}}, {"Op", {}}}));
}

TEST(CallRecorder, OneShotFailuresQueueAndArgumentsCompareThroughTheFakesKey) {
  CallRecorder r([](const std::string& arg) { return arg == "A" ? std::string("a") : arg; });
  r.FailNext("Op", Error("first"));
  r.FailNext("Op", Error("second"), 2);
  r.FailOperationOn("Other", "A", Error("on a"));
  std::vector<std::string> seen;
  for (auto [op, arg] : {std::pair{"Op", "x"}, {"Op", "x"}, {"Op", "x"}, {"Op", "x"}, {"Other", "a"}}) {
    auto err = r.Record(op, {arg});
    seen.push_back(err ? err->Message() : "ok");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "second", "ok", "on a"}));
  EXPECT_EQ(r.Calls("Other"), (std::vector<RecordedCall>{{"Other", {"a"}}})) << "arguments are kept as given";

  r.FailOperation("Op", Error("always"));
  r.FailNext("Op", Error("once"));
  r.ClearFailures();
  EXPECT_FALSE(r.Record("Op"));
  EXPECT_FALSE(r.Record("Other", {"A"}));
}

}  // namespace
}  // namespace morvath::testing
