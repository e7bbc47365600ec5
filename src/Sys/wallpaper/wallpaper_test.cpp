/*
 * Checks TrimNuls on a 260-unit buffer that is all NUL, a path followed by padding, padding at
 * both ends around a non-ASCII name, and no padding at all.
 */
#include "Sys/wallpaper/wallpaper.h"

#include <gtest/gtest.h>

namespace morvath::sys::wallpaper {
namespace {

TEST(WallpaperTest, SystemBufferLosesTheNulsAtBothEnds) {
  const std::pair<std::u16string, std::string> cases[] = {
      {std::u16string(260, u'\0'), ""},
      {u"C:\\pics\\sky.jpg" + std::u16string(245, u'\0'), "C:\\pics\\sky.jpg"},
      {std::u16string(u"\0\0D:\\a b\\ü.bmp\0\0", 16), "D:\\a b\\ü.bmp"},
      {u"C:\\full", "C:\\full"},
  };
  for (const auto& [buffer, path] : cases) EXPECT_EQ(TrimNuls(buffer), path);
}

}  // namespace
}  // namespace morvath::sys::wallpaper
