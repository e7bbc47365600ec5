#include "Agent/cli/wallpaper/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace morvath::agent::cli::wallpaper {
namespace {

using ::testing::HasSubstr;

// The offset of the frame header's height field in a JPEG made by EncodeJpeg.
size_t FrameSizeOffset(const std::string& jpeg) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) return i + 5;
  return std::string::npos;
}

void SetFrameSize(std::string& jpeg, int width, int height) {
  const size_t at = FrameSizeOffset(jpeg);
  ASSERT_NE(at, std::string::npos);
  jpeg[at] = static_cast<char>(height >> 8);
  jpeg[at + 1] = static_cast<char>(height & 0xFF);
  jpeg[at + 2] = static_cast<char>(width >> 8);
  jpeg[at + 3] = static_cast<char>(width & 0xFF);
}

TEST(PictureSize, Limits) {
  EXPECT_TRUE(CheckPictureSize(1, 1));
  EXPECT_TRUE(CheckPictureSize(16384, 4096));  // exactly 256 MiB of pixels
  EXPECT_TRUE(CheckPictureSize(8192, 8192));
  for (auto [w, h] : {std::pair<int64_t, int64_t>{0, 1}, {1, 0}, {-5, 5}, {16385, 1}, {1, 16385}, {16384, 4097},
                      {10000, 10000}}) {
    auto s = CheckPictureSize(w, h);
    EXPECT_FALSE(s) << w << "x" << h;
  }
  EXPECT_EQ(CheckPictureSize(20000, 10).error().Message(),
            "the picture is 20000 x 10 pixels, larger than 16384 x 16384 pixels or 256 MiB of pixel data");
}

TEST(Jpeg, RoundTripKeepsSizeAndColour) {
  auto image = NewImage(37, 23, 0x3080C0FF);
  ASSERT_TRUE(image);
  auto jpeg = EncodeJpeg(*image, 75);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  auto back = DecodeJpeg(*jpeg);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Width, 37);
  EXPECT_EQ(back->Height, 23);
  for (size_t i = 0; i < back->Pixels.size(); i += 4) {
    ASSERT_NEAR(back->Pixels[i], 0x30, 3);
    ASSERT_NEAR(back->Pixels[i + 1], 0x80, 3);
    ASSERT_NEAR(back->Pixels[i + 2], 0xC0, 3);
    ASSERT_EQ(back->Pixels[i + 3], 255);
  }
}

TEST(Jpeg, OtherFormatsAndDamageAreErrors) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  const std::string bmp = "BM:\0\0\0\0\0\0\0";
  for (const std::string& bytes : {png, bmp, std::string(), std::string("\xFF\xD8\xFF", 3)}) {
    auto image = DecodeJpeg(bytes);
    ASSERT_FALSE(image);
    EXPECT_THAT(image.error().Message(), HasSubstr("the picture is not a JPEG that can be decoded"));
  }
  auto good = EncodeJpeg(*NewImage(16, 16, 0xFFFFFFFF), 75);
  ASSERT_TRUE(good);
  auto cut = DecodeJpeg(good->substr(0, good->size() / 3));
  // A cut-short scan still decodes (stb fills the rest) or fails cleanly;
  // either way nothing crashes and the size is the header's.
  if (cut) {
    EXPECT_EQ(cut->Width, 16);
  }
}

TEST(Jpeg, AClaimedHugePictureIsRefusedBeforeDecoding) {
  auto small = EncodeJpeg(*NewImage(16, 16, 0x000000FF), 75);
  ASSERT_TRUE(small);
  // 12000 x 12000 from a file of a few hundred bytes: refused by its header.
  std::string bomb = *small;
  SetFrameSize(bomb, 12000, 12000);
  auto image = DecodeJpeg(bomb);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().Message(),
            "the picture is 12000 x 12000 pixels, larger than 16384 x 16384 pixels or 256 MiB of pixel data");
  // Past the side limit: the decoder's own bound says so too.
  std::string wide = *small;
  SetFrameSize(wide, 20000, 16);
  EXPECT_FALSE(DecodeJpeg(wide));
}

TEST(Jpeg, EncodeRefusesAnInconsistentPicture) {
  Image broken;
  broken.Width = 4;
  broken.Height = 4;
  broken.Pixels = PixelBuffer(10);
  EXPECT_FALSE(EncodeJpeg(broken, 75));
  EXPECT_FALSE(EncodeJpeg(Image{}, 75));
  EXPECT_FALSE(NewImage(0, 10, 0));
}

}  // namespace
}  // namespace morvath::agent::cli::wallpaper
