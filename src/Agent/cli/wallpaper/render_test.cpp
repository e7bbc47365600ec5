/*
 * Exercises the layout arithmetic, the full render, scaling and copying through a fake file system
 * and desktop. The real test font is used, so wrapping and drawing are those of the real code.
 * Pictures are made as flat-coloured JPEGs and read back by decoding, so colour checks allow a few
 * levels of loss. Failure cases set errors on named fake operations, then check the exact message
 * and, where a write fails, that the old file stays.
 */
#include "Agent/cli/wallpaper/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/cli/wallpaper/font.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/test_font.h"

namespace morvath::agent::cli::wallpaper {
namespace {

using ::testing::HasSubstr;

constexpr const char* kFontPath = "C:\\Windows\\Fonts\\micross.ttf";
constexpr const char* kPicture = "C:\\Users\\ann\\AppData\\Local\\QarnWallpaper_Info.jpg";

class RenderTest : public ::testing::Test {
 protected:
  // Every test starts with the font file and the output picture's folder in the fake file system.
  void SetUp() override {
    const std::string font = testing::TestFontBytes();
    ASSERT_FALSE(font.empty()) << "cannot read " << testing::TestFontPath();
    f.file->AddFile(kFontPath, font);
    f.file->AddDir("C:\\Users\\ann\\AppData\\Local");
  }

  void AddPicture(const std::string& path, int w, int h, uint32_t rgba) {
    auto image = NewImage(w, h, rgba);
    ASSERT_TRUE(image);
    auto jpeg = EncodeJpeg(*image, 90);
    ASSERT_TRUE(jpeg);
    f.file->AddFile(path, *jpeg);
  }

  Image Picture(const std::string& path) {
    auto bytes = f.file->Contents(path);
    EXPECT_TRUE(bytes) << path;
    // A missing or undecodable file records a test failure and yields an empty Image, so the later
    // checks see no pixels.
    if (!bytes) return {};
    auto image = DecodeJpeg(*bytes);
    EXPECT_TRUE(image) << image.error().Message();
    return image ? *image : Image{};
  }

  // Whether any pixel of the area is brighter than `level` in every channel.
  static bool Bright(const Image& img, int x0, int y0, int x1, int y1, int level = 160) {
    // The area is half-open, [x0, x1) by [y0, y1), and clipped to the picture. Only the first
    // three channels of each 4-byte pixel are compared.
    for (int y = std::max(0, y0); y < std::min(img.Height, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(img.Width, x1); ++x) {
        const uint8_t* p = img.Row(y) + x * 4;
        if (p[0] > level && p[1] > level && p[2] > level) return true;
      }
    return false;
  }

  Font LoadedFont() {
    auto font = Font::Load(testing::TestFontBytes(), kFontSize);
    EXPECT_TRUE(font);
    return *font;
  }

  testing::FakeUtil f;
};

TEST(BlockHeight, FollowsTheRule) {
  // 0 and 1 lines both give 19; 2 lines give 15 + 0 + 19 = 34, and 4 lines give 45 + 2.6 + 19 =
  // 66.6.
  EXPECT_EQ(BlockHeight(0), 19);
  EXPECT_EQ(BlockHeight(1), 19);
  EXPECT_DOUBLE_EQ(BlockHeight(2), 34);
  EXPECT_DOUBLE_EQ(BlockHeight(3), 50.3);
  EXPECT_DOUBLE_EQ(BlockHeight(4), 66.6);
  EXPECT_DOUBLE_EQ(BlockHeight(10), 9 * 15 + 8 * 1.3 + 19);
}

TEST_F(RenderTest, LayoutStopsAtTheBottomMargin) {
  const Font font = LoadedFont();
  std::vector<std::string> facts(25, "Hostname: TALVERN-1");
  // 768 high: twenty-five one-line facts end at 50 + 25 * 19 = 525 and fit.
  auto blocks = LayOutText(font, facts, 768, *f.logger);
  ASSERT_EQ(blocks.size(), 25u);
  EXPECT_EQ(blocks.front().Top, 50);
  EXPECT_DOUBLE_EQ(blocks.back().Top, 50 + 24 * 19);
  // 400 high: a block may end at 350 at most, so fifteen fit (ending at 335).
  blocks = LayOutText(font, facts, 400, *f.logger);
  EXPECT_EQ(blocks.size(), 15u);
  // On a desktop too low for one block nothing is drawn.
  EXPECT_TRUE(LayOutText(font, facts, 118, *f.logger).empty());
  EXPECT_EQ(LayOutText(font, facts, 119, *f.logger).size(), 1u);
  // 25 wrapped lines only reach the limit, which stops the list when passed, so nothing is logged.
  EXPECT_FALSE(f.logger->ContainsAny("Limiting text"));
}

TEST_F(RenderTest, LayoutStopsAfterTwentyFiveLines) {
  const Font font = LoadedFont();
  std::vector<std::string> facts;
  for (int i = 0; i < 30; ++i) facts.push_back("Fact " + std::to_string(i) + ": value");
  // At 2160 high the margin never stops the list; the 26th fact brings the count to 26 and is the
  // first left out, with one log message.
  auto blocks = LayOutText(font, facts, 2160, *f.logger);
  ASSERT_EQ(blocks.size(), 25u);
  EXPECT_EQ(blocks.back().Text, "Fact 24: value");
  EXPECT_EQ(f.logger->Messages(types::LogKind::kInfo),
            std::vector<std::string>{"Limiting text on wallpaper to 25 lines"});

  // The limit counts wrapped lines: a block that would pass 25 is not drawn.
  f.logger->Clear();
  const std::string threeLines =
      "Note: this fact is long enough that it wraps into exactly three lines in a column of three hundred pixels";
  ASSERT_EQ(font.WordWrap(threeLines, kColumnWidth).size(), 3u);
  std::vector<std::string> mixed(23, "Short: fact");
  mixed.push_back(threeLines);
  blocks = LayOutText(font, mixed, 2160, *f.logger);
  // 23 short facts plus three lines make 26, so the long fact is dropped whole.
  EXPECT_EQ(blocks.size(), 23u);
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Limiting text on wallpaper to 25 lines"));
}

TEST_F(RenderTest, AThreeLineFactMovesTheNextDownByItsBlockHeight) {
  const Font font = LoadedFont();
  const std::string threeLines =
      "Note: this fact is long enough that it wraps into exactly three lines in a column of three hundred pixels";
  auto blocks = LayOutText(font, {threeLines, "Next: fact"}, 1080, *f.logger);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Lines, 3);
  // The next top is the first top plus BlockHeight(3), which is 50.3.
  EXPECT_DOUBLE_EQ(blocks[1].Top, 50 + 50.3);
  EXPECT_EQ(blocks[1].Lines, 1);
}

TEST_F(RenderTest, DrawsTheFactsInTheColumnOnly) {
  AddPicture(kPicture, 320, 200, 0x204080FF);  // stretched to the desktop
  f.desktop->resolution = {640, 400};
  const std::vector<std::string> facts = {"Hostname: TALVERN-1", "OS: Morvath Test Edition"};
  ASSERT_TRUE(RenderWallpaper(f.util, facts, kPicture, kFontPath, 2));
  const Image out = Picture(kPicture);
  ASSERT_EQ(out.Width, 640);
  ASSERT_EQ(out.Height, 400);
  // Text in each block of the column, nothing left of it or below the blocks.
  EXPECT_TRUE(Bright(out, 340, 50, 640, 69));
  EXPECT_TRUE(Bright(out, 340, 69, 640, 88));
  // The empty areas end 2 pixels short of the column and 2 above the first block, and start 4
  // below the last, leaving slack at the text's edges.
  EXPECT_FALSE(Bright(out, 0, 0, 338, 400));
  EXPECT_FALSE(Bright(out, 340, 0, 640, 48));
  EXPECT_FALSE(Bright(out, 340, 92, 640, 400));
  // The picture itself, stretched over the whole desktop.
  const uint8_t* corner = out.Row(399) + 0;
  // Within 4 levels of the source colour after scaling and two JPEG encodings.
  EXPECT_NEAR(corner[0], 0x20, 4);
  EXPECT_NEAR(corner[1], 0x40, 4);
  EXPECT_NEAR(corner[2], 0x80, 4);
}

TEST_F(RenderTest, LimitsAndFailures) {
  AddPicture(kPicture, 64, 48, 0x000000FF);
  f.desktop->FailOperation("GetDesktopResolution", Error("The desktop width is zero."));
  auto s = RenderWallpaper(f.util, {"a: b"}, kPicture, kFontPath);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Failed to get desktop resolution: The desktop width is zero.");
  f.desktop->FailOperation("GetDesktopResolution", std::nullopt);

  // The font's error unchanged.
  s = RenderWallpaper(f.util, {"a: b"}, kPicture, "C:\\Windows\\Fonts\\missing.ttf");
  ASSERT_FALSE(s);
  // A missing font gives the file system's not-exist error unwrapped, so it can still be
  // recognised as not-exist.
  EXPECT_TRUE(f.file->IsNotExist(s.error())) << s.error().Message();
  f.file->AddFile("C:\\Windows\\Fonts\\broken.ttf", "not a font");
  s = RenderWallpaper(f.util, {"a: b"}, kPicture, "C:\\Windows\\Fonts\\broken.ttf");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("the font file is not a TrueType font"));

  // A PNG chosen as the wallpaper fails the scaling and stays as it was.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  f.file->AddFile(kPicture, png);
  s = RenderWallpaper(f.util, {"a: b"}, kPicture, kFontPath);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("the picture is not a JPEG that can be decoded"));
  // Scale fails while decoding, before any write, so the PNG bytes are still in place.
  EXPECT_EQ(f.file->Contents(kPicture), png);

  // A desktop beyond the picture limits is refused before anything is read.
  AddPicture(kPicture, 64, 48, 0x000000FF);
  f.desktop->resolution = {20000, 100};
  EXPECT_FALSE(RenderWallpaper(f.util, {"a: b"}, kPicture, kFontPath));
}

TEST_F(RenderTest, AFailedWriteIsReturnedAndLeavesTheOldPicture) {
  AddPicture(kPicture, 64, 48, 0x000000FF);
  const auto before = f.file->Contents(kPicture);
  f.desktop->resolution = {320, 200};
  // Only writes to the picture fail; the error comes back unwrapped and the fake keeps the old
  // bytes.
  f.file->FailOperationOn("WriteFile", kPicture, Error("disk full"));
  auto s = RenderWallpaper(f.util, {"a: b"}, kPicture, kFontPath);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "disk full");
  EXPECT_EQ(f.file->Contents(kPicture), before);
}

TEST_F(RenderTest, ScaleStretchesToTheExactSize) {
  AddPicture(kPicture, 100, 100, 0xC0C0C0FF);
  // Each size rescales the output of the previous one, down to 1 x 1.
  for (auto [w, h] : {std::pair{300, 40}, {17, 231}, {1, 1}}) {
    ASSERT_TRUE(Scale(*f.file, w, h, kPicture, 3));
    const Image out = Picture(kPicture);
    EXPECT_EQ(out.Width, w);
    EXPECT_EQ(out.Height, h);
  }
  auto s = Scale(*f.file, 10, 10, "C:\\nothing.jpg");
  ASSERT_FALSE(s);
  // The missing file fails at the Stat in ReadBounded with the not-exist error.
  EXPECT_TRUE(f.file->IsNotExist(s.error()));
}

TEST_F(RenderTest, CopyWallpaper) {
  const std::string source = "C:\\Pictures\\sky.jpg", copy = "C:\\Users\\ann\\AppData\\Local\\QarnWallpaper.jpg";
  f.file->AddFile(source, "jpeg bytes");
  f.file->ClearCalls();
  // Onto itself: nothing is touched.
  ASSERT_TRUE(CopyWallpaper(*f.file, source, source));
  // Equal paths return before any file system call.
  EXPECT_TRUE(f.file->Calls().empty());

  ASSERT_TRUE(CopyWallpaper(*f.file, source, copy));
  EXPECT_EQ(f.file->Contents(copy), "jpeg bytes");
  EXPECT_EQ(f.file->Contents(source), "jpeg bytes");

  // A missing source becomes the black substitute at its own path first.
  const std::string missing = "C:\\Pictures\\gone.jpg";
  f.file->AddDir("C:\\Pictures");
  ASSERT_TRUE(CopyWallpaper(*f.file, missing, copy));
  const Image substitute = Picture(missing);
  EXPECT_EQ(substitute.Width, 1920);
  EXPECT_EQ(substitute.Height, 1200);
  // Each pixel's three colour channels sum to at most 3, near black after JPEG coding.
  for (size_t i = 0; i < substitute.Pixels.size(); i += 4)
    ASSERT_LE(substitute.Pixels[i] + substitute.Pixels[i + 1] + substitute.Pixels[i + 2], 3);
  EXPECT_EQ(f.file->Contents(copy), f.file->Contents(missing));
  // The substitute is written with mode 0600, unlike the copy's 0666.
  EXPECT_EQ(f.file->ModeOf(missing), 0600u);

  // Failures of either side are returned.
  f.file->FailOperationOn("ReadFile", source, Error("read failed"));
  auto s = CopyWallpaper(*f.file, source, copy);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "read failed");
  f.file->ClearFailures();
  f.file->FailOperationOn("WriteFile", copy, Error("write failed"));
  s = CopyWallpaper(*f.file, source, copy);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "write failed");
  f.file->ClearFailures();

  // The substitute cannot be written (its folder does not exist): that error.
  s = CopyWallpaper(*f.file, "C:\\NoFolder\\gone.jpg", copy);
  ASSERT_FALSE(s);
  EXPECT_TRUE(f.file->IsNotExist(s.error())) << s.error().Message();
}

}  // namespace
}  // namespace morvath::agent::cli::wallpaper
