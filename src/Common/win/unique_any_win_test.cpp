/*
 * Tests UniqueAny with real event, pipe, registry and local-memory handles and with fake traits
 * that count closes. The tests check that each value is closed once, that reset and put free the
 * old value first, that Close reports a refused close, and that no close changes the caller's last
 * error. The fake traits keep their counters in static members, so each test resets them before
 * use.
 */
#include "Common/win/unique_any_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace morvath::common::win {
namespace {

// A handle the process still has open.
bool IsOpen(HANDLE h) {
  DWORD flags = 0;
  // GetHandleInformation fails on a handle value the process no longer has open.
  return ::GetHandleInformation(h, &flags) != FALSE;
}

HANDLE NewEvent() {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // EXPECT_NE rather than ASSERT_NE, because a gtest ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_NE(h, nullptr);
  return h;
}

// Records what it closes.
struct CountingTraits {
  using Type = int;
  // Shared by every owner using these traits; the test clears it before each use.
  static inline std::vector<int> closed;
  static Type Invalid() { return 0; }
  static bool IsValid(Type v) { return v != 0; }
  static bool Close(Type v) {
    closed.push_back(v);
    return true;
  }
};

TEST(UniqueHandleTest, ClosesWhatItOwnsExactlyOnce) {
  HANDLE raw = NewEvent();
  {
    UniqueHandle owner(raw);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), raw);
    UniqueHandle moved(std::move(owner));
    EXPECT_FALSE(owner) << "the moved-from owner holds nothing";
    EXPECT_TRUE(IsOpen(raw));
  }
  // Only the moved-to owner closed it, when the block ended.
  EXPECT_FALSE(IsOpen(raw));

  HANDLE first = NewEvent(), second = NewEvent();
  UniqueHandle owner(first);
  owner.reset(second);
  EXPECT_FALSE(IsOpen(first)) << "reset closes the old handle";
  EXPECT_TRUE(IsOpen(second));
  HANDLE released = owner.release();
  EXPECT_FALSE(owner);
  EXPECT_TRUE(IsOpen(released)) << "release hands the handle over unclosed";
  ASSERT_TRUE(::CloseHandle(released));

  // Neither null nor INVALID_HANDLE_VALUE is ever closed.
  UniqueHandle none(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none);
  // Close on an owner that holds nothing succeeds without calling the system.
  EXPECT_TRUE(none.Close());
}

TEST(UniqueHandleTest, PutFreesTheOldHandleForAnOutParameter) {
  CountingTraits::closed.clear();
  UniqueAny<CountingTraits> owner(1);
  int* slot = owner.put();
  EXPECT_EQ(CountingTraits::closed, std::vector<int>{1}) << "the old value is closed first";
  *slot = 2;
  EXPECT_EQ(owner.get(), 2);

  UniqueHandle read, write;
  // put() on both owners gives CreatePipe the two slots it writes into.
  ASSERT_TRUE(::CreatePipe(read.put(), write.put(), nullptr, 0));
  EXPECT_TRUE(IsOpen(read.get()));
  EXPECT_TRUE(IsOpen(write.get()));
}

TEST(UniqueHandleTest, CloseReportsWhatTheSystemRefused) {
  UniqueHandle owner(NewEvent());
  HANDLE raw = owner.get();
  EXPECT_TRUE(owner.Close());
  EXPECT_FALSE(owner);
  EXPECT_FALSE(IsOpen(raw));

  // A handle closed behind the owner's back.
  UniqueHandle bogus(raw);
  auto refused = bogus.Close();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().HasCode(ERROR_INVALID_HANDLE)) << refused.error().Message();
  // The message is exactly the system's text for the code, with no prefix added.
  EXPECT_EQ(refused.error().Message(), morvath::common::syserror::SystemText(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(bogus) << "nothing is held after a refused close";
}

// Counts closes and, like a failing CloseHandle, overwrites the last error.
struct ClobberingTraits {
  using Type = int;
  static inline int closes = 0;
  static Type Invalid() { return 0; }
  static bool IsValid(Type v) { return v != 0; }
  static bool Close(Type) {
    ++closes;
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
};

TEST(UniqueHandleTest, ClosingKeepsTheCallersLastError) {
  // A real close in between a failed call and the caller's GetLastError.
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  { UniqueHandle owner(NewEvent()); ::SetLastError(ERROR_FILE_NOT_FOUND); }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  ClobberingTraits::closes = 0;
  ::SetLastError(ERROR_ACCESS_DENIED);
  { UniqueAny<ClobberingTraits> owner(7); }
  EXPECT_EQ(ClobberingTraits::closes, 1);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the destructor's close";

  UniqueAny<ClobberingTraits> reset(7);
  ::SetLastError(ERROR_ACCESS_DENIED);
  // The reset closes 7, making closes 2, and the owner now holds 8.
  reset.reset(8);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "reset's close";
  ::SetLastError(ERROR_ACCESS_DENIED);
  // Closing 8 is the third close; the traits set ERROR_INVALID_HANDLE, and the report carries it
  // while the caller's last error is restored.
  auto closed = reset.Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().HasCode(ERROR_INVALID_HANDLE)) << "the report carries the close's own error";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "a reported close";
  EXPECT_EQ(ClobberingTraits::closes, 3);
}

TEST(UniqueHandleTest, OtherKindsCloseThroughTheirOwnFunction) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
  UniqueHkey owned(key);
  EXPECT_TRUE(owned.Close());
  // A query on the key fails after Close, which shows that RegCloseKey ran.
  EXPECT_NE(::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
            ERROR_SUCCESS)
      << "the key is closed";

  HLOCAL mem = ::LocalAlloc(LMEM_FIXED, 16);
  ASSERT_NE(mem, nullptr);
  UniqueLocal local(mem);
  // LocalFree returns null on success, which LocalMemTraits counts as an accepted close.
  EXPECT_TRUE(local.Close());
}

}  // namespace
}  // namespace morvath::common::win
