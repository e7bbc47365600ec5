/*
 * Checks that closing a live event handle succeeds, and that closing the same handle again fails
 * with the system's invalid-handle code.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "Common/binary/handle_win.h"

namespace morvath::common {
namespace {

TEST(CloseHandleTest, ClosesOnceAndReportsTheSystemError) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(CloseHandle(event));
  auto again = CloseHandle(event);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().HasCode(ERROR_INVALID_HANDLE)) << again.error().Message();
}

}  // namespace
}  // namespace morvath::common
