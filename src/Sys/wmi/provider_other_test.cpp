/*
 * Checks that a StandardProvider built with its default backend fails both a WMI query and a COM
 * operation when not on Windows.
 */
#include <gtest/gtest.h>

#include "Sys/wmi/provider.h"
#include "TestSupport/fake_logger.h"

namespace morvath::sys::wmi {
namespace {

TEST(SystemBackendTest, OffWindowsEveryCallFails) {
  StandardProvider wmi;
  testing::FakeLogger logger;
  EXPECT_FALSE(wmi.GetOsVersion());
  EXPECT_FALSE(wmi.CreateShortcut(logger, "a", "b", "c"));
}

}  // namespace
}  // namespace morvath::sys::wmi
