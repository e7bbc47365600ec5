/*
 * Tests the lookup of instance types by exact name, the shipped table, which holds no entries, and
 * the accepted forms of memory and network texts.
 */
#include "Agent/cli/wallpaper/instance_types.h"

#include <gtest/gtest.h>

namespace morvath::agent::cli::wallpaper {
namespace {

TEST(InstanceTypeTable, LooksUpExactNames) {
  // A local table stands in for the shipped one, which has no entries to look up.
  const InstanceTypeTable table = {
      {"m.large", {"8192 MB", "Up to 10 Gigabit"}},
      {"t.nano", {"512", "Low to Moderate"}},
      {"x.metal", {"2048 GB", "100 Gigabit"}},
  };
  auto large = LookUpInstanceType(table, "m.large");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->Memory, "8192 MB");
  EXPECT_EQ(large->Network, "Up to 10 Gigabit");
  EXPECT_EQ(LookUpInstanceType(table, "t.nano")->Network, "Low to Moderate");
  // Each of these names differs from a key only by case, a trailing space, being a prefix or being
  // empty, so each must miss.
  for (const char* missing : {"M.large", "m.Large", "m.large ", "m", ""})
    EXPECT_FALSE(LookUpInstanceType(table, missing)) << missing;
  for (const auto& [name, info] : table) {
    EXPECT_TRUE(IsMemoryText(info.Memory)) << name;
    EXPECT_TRUE(IsNetworkText(info.Network)) << name;
  }
}

TEST(InstanceTypeTable, ShippedEmptyAndEveryEntryWellFormed) {
  // The product list is not available to this project (see README).
  EXPECT_TRUE(instanceTypeTable().empty());
  EXPECT_FALSE(LookUpInstanceType(instanceTypeTable(), "m.large"));
  // While the shipped table is empty, this loop runs zero times; it checks any entries the table
  // comes to hold.
  for (const auto& [name, info] : instanceTypeTable()) {
    EXPECT_NE(name.find('.'), std::string::npos) << name;
    EXPECT_TRUE(IsMemoryText(info.Memory)) << name;
    EXPECT_TRUE(IsNetworkText(info.Network)) << name;
  }
}

TEST(InstanceTypeTable, TextForms) {
  // Bare digits, "0" included, count as mebibytes with no unit.
  for (const char* ok : {"512", "16384 MB", "4 GB", "0"}) EXPECT_TRUE(IsMemoryText(ok)) << ok;
  for (const char* bad : {"", " MB", "512MB", "512 mb", "1.5 GB", "5 TB", "12 MB ", "-4"})
    EXPECT_FALSE(IsMemoryText(bad)) << bad;
  for (const char* ok : {"Very Low", "Low", "Low to Moderate", "Moderate", "High", "10 Gigabit", "Up to 12.5 Gigabit",
                         "Up to 0.512 Gigabit", "100 Gigabit"})
    EXPECT_TRUE(IsNetworkText(ok)) << ok;
  // "10." and ".5" lack the digits after or before the point.
  for (const char* bad : {"", "Very High", "high", "10 Gbit", "Up to Gigabit", "1.2345 Gigabit", "Up to  10 Gigabit",
                          "10. Gigabit", ".5 Gigabit", "up to 10 Gigabit"})
    EXPECT_FALSE(IsNetworkText(bad)) << bad;
}

}  // namespace
}  // namespace morvath::agent::cli::wallpaper
