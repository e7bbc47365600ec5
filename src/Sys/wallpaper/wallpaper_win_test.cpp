// The wallpaper of the test prefix's user, for real. The wallpaper in place
// before the test is put back afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "Common/win/unique_any_win.h"
#include "Sys/user/user.h"
#include "Sys/wallpaper/wallpaper.h"

namespace morvath::sys::wallpaper {
namespace {

class WallpaperWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto current = Get();
    ASSERT_TRUE(current) << current.error().Message();
    previous_ = *current;
    wchar_t temp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
    picture_ = morvath::common::win::Narrow(temp) + "morvath-wallpaper-" + std::to_string(::GetCurrentProcessId()) + ".bmp";
    WriteBitmap(picture_);
  }
  void TearDown() override {
    (void)SetFromFile(previous_);  // restoring the prefix's wallpaper is clean-up only
    ::DeleteFileW(morvath::common::win::Wide(picture_).c_str());
  }

  // A 1x1 24-bit bitmap.
  static void WriteBitmap(const std::string& path) {
    const unsigned char bmp[] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0,
                                 0,   0,   1,  0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0,
                                 0,   0,   0,  0, 0, 0, 0, 0, 0x20, 0x40, 0x80, 0};
    std::ofstream(morvath::common::win::Wide(path).c_str(), std::ios::binary).write(reinterpret_cast<const char*>(bmp), sizeof(bmp));
  }

  std::string previous_;
  std::string picture_;
};

TEST_F(WallpaperWinTest, SetThenGetGivesThePicture) {
  ASSERT_TRUE(SetFromFile(picture_));
  EXPECT_EQ(Get(), picture_);

  // The user provider reads the same.
  morvath::sys::user::StandardProvider provider;
  EXPECT_EQ(provider.GetCurrentWallpaperPath(), picture_);
}

TEST_F(WallpaperWinTest, NoWallpaperIsAnEmptyPath) {
  ASSERT_TRUE(SetFromFile(""));
  EXPECT_EQ(Get(), "");
}

// The system's answer decides: Wine takes a path to a missing picture (a
// system that refuses it has that refusal returned); a path with a NUL never
// reaches the system.
TEST_F(WallpaperWinTest, TheSystemsAnswerDecides) {
  EXPECT_TRUE(SetFromFile("C:\\no\\such\\picture.jpg"));
  auto nul = SetFromFile(std::string("C:\\a\0b.jpg", 10));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "invalid argument");
}

}  // namespace
}  // namespace morvath::sys::wallpaper
