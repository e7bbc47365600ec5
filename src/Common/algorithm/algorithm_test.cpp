/*
 * Tests the text forms of records and lists and the three slice helpers. Records take part through
 * a static Fields() tuple, and a type with a ToString() member prints through that member.
 */
#include "Common/algorithm/algorithm.h"

#include <gtest/gtest.h>

namespace morvath::common::algorithm {
namespace {

struct Simple {
  std::string A;
  int C = 0;
  static constexpr auto Fields() { return std::tuple{Field{"A", "", &Simple::A}, Field{"C", "", &Simple::C}}; }
};

struct Described {
  std::string ToString() const { return "described"; }
};

struct Nested {
  std::string Id;
  Simple Inner;
  std::vector<Simple> Items;
  std::vector<std::string> Empty;
  std::optional<std::string> Open;
  Described D;
  bool Flag = false;
  static constexpr auto Fields() {
    return std::tuple{Field{"Id", "", &Nested::Id},       Field{"Inner", "", &Nested::Inner},
                      Field{"Items", "", &Nested::Items}, Field{"Empty", "", &Nested::Empty},
                      Field{"Open", "", &Nested::Open},   Field{"D", "", &Nested::D},
                      Field{"Flag", "", &Nested::Flag}};
  }
};

TEST(StructToString, FlatAndNested) {
  EXPECT_EQ(StructToString(Simple{"b", 3}), "{A: b, C: 3}");
  Nested n{"x", {"b", 3}, {{"p", 1}, {"q", 2}}, {}, std::nullopt, {}, true};
  // Only the top level prints 'Name: value' pairs; a nested record prints its values
  // space-separated in braces. An empty list prints as [], an unset optional as nothing, and a
  // bool as true.
  EXPECT_EQ(StructToString(n),
            "{Id: x, Inner: {b 3}, Items: [{p 1}, {q 2}], Empty: [], Open: , D: described, Flag: true}");
  n.Open = "set";
  // Once set, the optional prints its value.
  EXPECT_NE(StructToString(n).find("Open: set,"), std::string::npos);
}

TEST(SliceToString, Forms) {
  EXPECT_EQ(SliceToString(std::vector<int>{}), "[]");
  EXPECT_EQ(SliceToString(std::vector<std::string>{"a", "b c"}), "[a, b c]");
  EXPECT_EQ(SliceToString(std::vector<Described>(2)), "[described, described]");
}

TEST(SliceHelpers, MinFirstMatchReverse) {
  using morvath::common::algorithm::slice::ReverseSlice;
  using morvath::common::algorithm::slice::SelectFirstMatch;
  using morvath::common::algorithm::slice::SelectMin;
  std::vector<std::string> order;
  const std::vector<int> v{5, 2, 9, 2};
  // Reduced from the end: pick(5, pick(2, pick(9, 2))).
  const int min = SelectMin(v, [&](int a, int b) {
    order.push_back(std::to_string(a) + "," + std::to_string(b));
    return a < b ? a : b;
  });
  EXPECT_EQ(min, 2);
  // The recorded calls show the fold running from the end, each step getting the next element on
  // the left and the best so far on the right.
  EXPECT_EQ(order, (std::vector<std::string>{"9,2", "2,2", "5,2"}));
  // A one-element list returns that element without calling pick.
  EXPECT_EQ(SelectMin(std::vector<int>{7}, [](int a, int) { return a; }), 7);

  const int* first = SelectFirstMatch(v, [](int x) { return x == 2; });
  ASSERT_NE(first, nullptr);
  // The result points into the vector itself, at the first of the two 2s.
  EXPECT_EQ(first, &v[1]);
  EXPECT_EQ(SelectFirstMatch(std::vector<int>{}, [](int) { return true; }), nullptr);

  EXPECT_EQ(ReverseSlice(v), (std::vector<int>{2, 9, 2, 5}));
  EXPECT_TRUE(ReverseSlice(std::vector<int>{}).empty());
}

}  // namespace
}  // namespace morvath::common::algorithm
