/*
 * Checks that RealCredentials reads as two empty texts before Set, keeps the first Set and refuses
 * later ones, and lets exactly one of eight threads setting at once succeed.
 */
#include "Dependencies/admin/credentials.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace morvath::dependencies::admin {
namespace {

TEST(RealCredentials, SetOnceThenRefuse) {
  RealCredentials c;
  EXPECT_EQ(c.Get(), (std::pair<std::string, std::string>{"", ""}));
  ASSERT_TRUE(c.Set("Administrator", "p@ss"));
  auto second = c.Set("other", "x");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "Set credentials already called (can only be called once).");
  EXPECT_EQ(c.Get(), (std::pair<std::string, std::string>{"Administrator", "p@ss"}));
}

TEST(RealCredentials, ConcurrentSetHasOneWinner) {
  RealCredentials c;
  std::vector<std::thread> threads;
  std::atomic<int> wins{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (c.Set("u" + std::to_string(i), "p" + std::to_string(i))) ++wins;
      (void)c.Get();  // only the read racing the writes matters, not what it sees
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  auto [user, password] = c.Get();
  // Each thread gives its user name and password the same index suffix, for example "u3" and "p3"
  // giving "3" and "3", so matching suffixes show that the pair came from one Set.
  EXPECT_EQ(user.substr(1), password.substr(1));
}

}  // namespace
}  // namespace morvath::dependencies::admin
