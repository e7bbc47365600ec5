// Keeps the other two honest: a runner that failed every program would make
// them "pass" as well.
#include <gtest/gtest.h>

#include <thread>

TEST(RunnerPassesOrdinaryProgram, ThreadStartsAndJoins) {
  int seen = 0;
  std::thread worker([&] { seen = 1; });
  worker.join();
  EXPECT_EQ(seen, 1);
}
