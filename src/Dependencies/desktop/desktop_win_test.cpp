#include <gtest/gtest.h>

#include "Dependencies/desktop/desktop.h"

namespace morvath::dependencies::desktop {
namespace {

// Wine answers the real call with its virtual desktop size (or, headless, a
// zero that must come back as the width error rather than a crash).
TEST(StandardDesktopWin, AnswersFromTheSystem) {
  auto r = StandardDesktop().GetDesktopResolution();
  if (r) {
    EXPECT_GT(r->Width, 0);
    EXPECT_GT(r->Height, 0);
  } else {
    EXPECT_NE(r.error().Message().find("desktop"), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace morvath::dependencies::desktop
