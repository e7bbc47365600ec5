/*
 * Checks the address parsers by their results. ParseIPs must give one optional per text, in input
 * order, and leave it empty for a text that is no address. ParseIP runs over a table of texts,
 * each paired with the printed form it must give.
 */
#include "Common/conversions/conversions.h"

#include <gtest/gtest.h>

namespace morvath::common::conversions {
namespace {

TEST(ParseIPs, KeepsOrderAndEmptiesBadTexts) {
  auto ips = ParseIPs({"192.0.2.1", "fe80::1", "abc"});
  ASSERT_EQ(ips.size(), 3u);
  ASSERT_TRUE(ips[0]);
  EXPECT_TRUE(ips[0]->Is4());
  EXPECT_EQ(ips[0]->V4(), (std::array<uint8_t, 4>{192, 0, 2, 1}));
  ASSERT_TRUE(ips[1]);
  EXPECT_FALSE(ips[1]->Is4());
  EXPECT_EQ(ips[1]->ToString(), "fe80::1");
  EXPECT_FALSE(ips[2]);
}

TEST(ParseIP, Table) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not an address
  };
  const Case cases[] = {
      {"198.51.100.254", "198.51.100.254"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::8:800:200c:417a", "2001:db8::8:800:200c:417a"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:192.0.2.3", "192.0.2.3"},
      {"2001:db8:cafe::254", "2001:db8:cafe::254"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"192.0.2.4 ", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    if (!c.want) {
      EXPECT_FALSE(ip) << c.text;
    } else {
      ASSERT_TRUE(ip) << c.text;
      EXPECT_EQ(ip->ToString(), c.want);
    }
  }
}

}  // namespace
}  // namespace morvath::common::conversions
