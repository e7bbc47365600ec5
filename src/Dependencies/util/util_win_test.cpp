#include <windows.h>

#include <gtest/gtest.h>

#include "Dependencies/util/util.h"

namespace morvath::dependencies::util {
namespace {

// Building the record starts nothing: every facility is there, the console
// port is not, and no handle (file, port, pipe, process, socket, event
// source) has been opened on the way.
TEST(InitializeUtil, BuildsEveryFacilityAndOpensNothing) {
  DWORD before = 0, after = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &before));
  auto u = InitializeUtil();
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);

  EXPECT_TRUE(u->Reg && u->Serial && u->Imds && u->Logger && u->Wmi && u->File && u->Json && u->Runner && u->Svc &&
              u->Evtlog && u->Disk && u->RunAs && u->User && u->Creds && u->Permission && u->Clock && u->Desktop &&
              u->Power);
  EXPECT_FALSE(u->Sp);
}

}  // namespace
}  // namespace morvath::dependencies::util
