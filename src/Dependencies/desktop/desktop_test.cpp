/*
 * Drives StandardDesktop with fixed metric answers per index and checks the success case and each
 * failure path.
 */
#include "Dependencies/desktop/desktop.h"

#include <gtest/gtest.h>

#include <map>

namespace morvath::dependencies::desktop {
namespace {

// An index missing from the map makes at throw rather than return an error.
MetricsFn Fixed(std::map<int, Metric> values) {
  return [values](int i) -> Result<Metric> { return values.at(i); };
}

TEST(StandardDesktop, ResolutionAndItsFailures) {
  struct Case {
    std::map<int, Metric> metrics;
    std::string wantError;  // empty: success
  };
  // In the fourth case the width query reports code 1400 with value 0. Because the code is checked
  // first, the message is the system text rather than the zero-width error.
  const Case cases[] = {
      {{{0, {1920, 0, ""}}, {1, {1080, 0, ""}}}, ""},
      {{{0, {0, 0, ""}}, {1, {1080, 0, ""}}}, "The desktop width is zero."},
      {{{0, {1920, 0, ""}}, {1, {0, 0, ""}}}, "The desktop height is zero."},
      {{{0, {0, 1400, "Invalid window handle."}}, {1, {1080, 0, ""}}},
       "Failed to get system metrics: Invalid window handle."},
      {{{0, {1920, 0, ""}}, {1, {0, 5, "Access is denied."}}}, "Failed to get system metrics: Access is denied."},
  };
  for (const auto& c : cases) {
    auto r = StandardDesktop(Fixed(c.metrics)).GetDesktopResolution();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Width, 1920);
      EXPECT_EQ(r->Height, 1080);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantError);
    }
  }
}

}  // namespace
}  // namespace morvath::dependencies::desktop
