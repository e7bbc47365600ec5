/*
 * Checks AppendToErr case by case: with no new error the accumulation stays as it was, whether
 * empty or "e1"; a first failure becomes "message: err" and keeps its code; a second joins on a
 * new line.
 */
#include "Common/errfmt/errfmt.h"

#include <gtest/gtest.h>

namespace morvath::common::errfmt {
namespace {

TEST(AppendToErr, AccumulatesOneFailurePerLine) {
  EXPECT_FALSE(AppendToErr(std::nullopt, "anything", std::nullopt));

  MaybeError kept = AppendToErr(Error("e1"), "ignored", std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Message(), "e1");

  MaybeError first = AppendToErr(std::nullopt, "step one", Error::WithCode("denied", 5));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Message(), "step one: denied");
  EXPECT_TRUE(first->HasCode(5));

  MaybeError both = AppendToErr(first, "step two", Error::NotExist("missing"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Message(), "step one: denied\nstep two: missing");
  // Both causes stay testable.
  EXPECT_TRUE(both->HasCode(5));
  // IsNotExist holds through the second cause, as HasCode(5) holds through the first.
  EXPECT_TRUE(both->IsNotExist());
}

}  // namespace
}  // namespace morvath::common::errfmt
