/*
 * Checks that the action of a ScopeExit runs once on each way out of its scope: an early return, a
 * normal return and a thrown exception, all counted in one shared integer.
 */
#include "Common/scope/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace morvath::common::scope {
namespace {

TEST(ScopeExit, RunsOnceOnEveryWayOutOfItsScope) {
  int runs = 0;
  auto leaveEarly = [&runs](bool early) {
    const ScopeExit count([&runs] { ++runs; });
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leaveEarly(true), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(leaveEarly(false), 2);
  EXPECT_EQ(runs, 2);

  EXPECT_THROW(
      {
        const ScopeExit count([&runs] { ++runs; });
        throw std::runtime_error("out");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace morvath::common::scope
