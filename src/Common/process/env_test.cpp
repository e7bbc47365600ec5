/*
 * Checks that nested ScopedEnvVar objects restore the previous value in reverse order, and that a
 * variable unset beforehand is removed again.
 */
#include "Common/process/env.h"

#include <gtest/gtest.h>

namespace morvath::common::process {
namespace {

TEST(ScopedEnvVar, SetsOrRemovesAndPutsBack) {
  const std::string name = "MORVATH_SCOPED_ENV_TEST";
  SetEnv(name, "before");
  {
    ScopedEnvVar set(name, "during");
    EXPECT_EQ(GetEnv(name), "during");
    {
      ScopedEnvVar removed(name, std::nullopt);
      EXPECT_EQ(GetEnv(name), std::nullopt);
    }
    EXPECT_EQ(GetEnv(name), "during");
  }
  EXPECT_EQ(GetEnv(name), "before");
  // Clears the variable so that the last scope exercises the restore-to-unset path.
  SetEnv(name, std::nullopt);
  {
    ScopedEnvVar set(name, "x");
    EXPECT_EQ(GetEnv(name), "x");
  }
  EXPECT_EQ(GetEnv(name), std::nullopt) << "an unset variable is unset again";
}

}  // namespace
}  // namespace morvath::common::process
