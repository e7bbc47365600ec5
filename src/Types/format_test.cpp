/*
 * Checks the formatting layer against fixed expected strings. A table of Sprintf calls covers each
 * verb and flag, the default forms of records, lists, maps, optionals and durations, and the
 * markers for bad, missing and extra arguments. Further tests check which Errorf arguments become
 * causes and the unit forms that DurationString picks.
 */
#include "Types/format.h"

#include <gtest/gtest.h>

#include <map>

namespace morvath {
namespace {

// The kTypeName member makes %T print that name instead of "struct".
struct Inner {
  std::string A;
  int C = 0;
  static constexpr std::string_view kTypeName = "test.Inner";
  static constexpr auto Fields() { return std::tuple{Field{"A", "", &Inner::A}, Field{"C", "", &Inner::C}}; }
};

struct Outer {
  std::string Name;
  Inner In;
  std::vector<int> List;
  static constexpr auto Fields() {
    return std::tuple{Field{"Name", "", &Outer::Name}, Field{"In", "", &Outer::In}, Field{"List", "", &Outer::List}};
  }
};

// This type has only a ToString member, so the test shows that ToString alone decides its %v text.
struct WithText {
  std::string ToString() const { return "custom"; }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Error err("boom");
  // All calls run while the table is built, and their results are compared afterwards.
  const Case cases[] = {
      {Sprintf("%s and %v", "text", std::string("str")), "text and str"},
      {Sprintf("%d|%d|%d", 42, -7, uint32_t{3010}), "42|-7|3010"},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v %v", 1e21, 1e-5), "1e+21 1e-05"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%x %X %x", 255, 255, "hi"), "ff FF 6869"},
      {Sprintf("ip-%02X%02X%02X%02X", 10, 0, 0, 15), "ip-0A00000F"},
      {Sprintf("%5d|%-5s|%05d", 42, "ab", -42), "   42|ab   |-0042"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%w", err), "boom"},
      {Sprintf("%v", err), "boom"},
      {Sprintf("%v", MaybeError{}), "<nil>"},
      {Sprintf("%v", Inner{"b", 3}), "{b 3}"},
      {Sprintf("%+v", Inner{"b", 3}), "{A:b C:3}"},
      {Sprintf("%+v", Outer{"n", {"x", 1}, {1, 2}}), "{Name:n In:{A:x C:1} List:[1 2]}"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::map<std::string, int>{{"k", 1}, {"a", 2}}), "map[a:2 k:1]"},
      {Sprintf("%v", std::optional<int>{}), "<nil>"},
      {Sprintf("%v", WithText{}), "custom"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%v", std::chrono::seconds(300)), "5m0s"},
      {Sprintf("%T %T %T %T", "s", 1, true, 2.0), "string int bool float64"},
      {Sprintf("%T %T", Inner{}, err), "test.Inner *errors.errorString"},
      {Sprintf("%T", std::vector<std::string>{}), "[]string"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Only %w keeps the argument as a cause, so code 5 is found through it. %v copies the message
// alone, and the code is lost.
TEST(Errorf, WrapsOnlyWithW) {
  const Error cause = Error::WithCode("access denied", 5);
  Error wrapped = Errorf("failed to open key %s: %w", "HKLM\\X", cause);
  EXPECT_EQ(wrapped.Message(), "failed to open key HKLM\\X: access denied");
  EXPECT_TRUE(wrapped.HasCode(5));
  EXPECT_EQ(wrapped.Kind(), "*fmt.wrapError");

  Error flat = Errorf("failed: %v", cause);
  EXPECT_EQ(flat.Message(), "failed: access denied");
  EXPECT_FALSE(flat.HasCode(5));

  // With two %w directives both errors become causes, so facts from either one are found.
  Error twice = Errorf("%w; %w", Error::NotExist("gone"), cause);
  EXPECT_TRUE(twice.IsNotExist());
  EXPECT_TRUE(twice.HasCode(5));
}

TEST(DurationString, GoForms) {
  using namespace std::chrono;
  EXPECT_EQ(DurationString(nanoseconds(0)), "0s");
  EXPECT_EQ(DurationString(nanoseconds(999)), "999ns");
  EXPECT_EQ(DurationString(milliseconds(250)), "250ms");
  // 1h, 2m and 3500ms add up to 3723.5 seconds, which splits into 1h2m3.5s.
  EXPECT_EQ(DurationString(hours(1) + minutes(2) + milliseconds(3500)), "1h2m3.5s");
  // A negative duration is the positive form with a leading minus.
  EXPECT_EQ(DurationString(-seconds(2)), "-2s");
}

}  // namespace
}  // namespace morvath
