#include "Agent/cli/wallpaper/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport/test_pictures.h"

namespace morvath::agent::cli::wallpaper {
namespace {

using ::testing::HasSubstr;

// The offset of the frame header's height field in a JPEG of the test's own
// (no earlier byte pair reads as a frame header's marker).
size_t FrameSizeOffset(const std::string& jpeg) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && marker >= 0xC0 && marker <= 0xC2) return i + 5;
  }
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

Image PatternImage() {
  auto image = NewImage(testing::kPatternWidth, testing::kPatternHeight, 0);
  for (int y = 0; y < image->Height; ++y)
    for (int x = 0; x < image->Width; ++x) {
      const auto rgb = testing::PatternRgb(x, y);
      std::copy(rgb.begin(), rgb.end(), image->Row(y) + 4 * x);
    }
  return std::move(*image);
}

// The mean difference from the pattern (in grey: from its luma) per sample.
double MeanDifference(const Image& image, bool grey) {
  double sum = 0;
  for (int y = 0; y < image.Height; ++y)
    for (int x = 0; x < image.Width; ++x) {
      const auto rgb = testing::PatternRgb(x, y);
      const double luma = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
      for (int c = 0; c < 3; ++c) sum += std::abs(image.Row(y)[4 * x + c] - (grey ? luma : rgb[c]));
    }
  return sum / (3.0 * image.Width * image.Height);
}

// Every coding the decoder knows, from another encoder and from the agent's
// own. The decoder is given exactly the memory counted for the picture, so a
// miscount fails the decoding here.
std::vector<testing::CodedPattern> EveryCoding() {
  auto patterns = testing::CodedPatterns();
  const Image pattern = PatternImage();
  patterns.push_back({"own encoder, 4:2:0", false, {{2, 2}, {1, 1}, {1, 1}}, *EncodeJpeg(pattern, 75)});
  patterns.push_back({"own encoder, 4:4:4", false, {{1, 1}, {1, 1}, {1, 1}}, *EncodeJpeg(pattern, 95)});
  // Application data is passed over, whatever it holds.
  auto withApplicationData = patterns.front();
  withApplicationData.Coding += ", application data holding a Huffman table's bytes";
  withApplicationData.Bytes.insert(2, std::string("\xFF\xE1\x00\x16\xFF\xC4\x00\x13\x00", 9) + std::string(15, '\xFF'));
  patterns.push_back(withApplicationData);
  return patterns;
}

TEST(Jpeg, EveryCodingDecodes) {
  for (const auto& coded : EveryCoding()) {
    auto image = DecodeJpeg(coded.Bytes);
    ASSERT_TRUE(image) << coded.Coding << ": " << image.error().Message();
    EXPECT_EQ(image->Width, testing::kPatternWidth) << coded.Coding;
    EXPECT_EQ(image->Height, testing::kPatternHeight) << coded.Coding;
    EXPECT_LT(MeanDifference(*image, coded.Sampling.size() == 1), 12.0) << coded.Coding;
  }
}

// A grey picture of the size and sampling given, in one scan whose every
// block is coded as small as it can be: each table's one code "0", a DC
// difference of 0 (a progressive file's scan holds the DC coefficients alone)
// and, when sequential, the end of the block. Without its coded data the file
// stays a few hundred bytes, for a size refused before the data is looked at.
std::string FlatPictureFile(bool progressive, const std::vector<std::array<int, 2>>& sampling, int width,
                            int height, bool coded) {
  std::string f = "\xFF\xD8";
  auto add = [&f](std::initializer_list<int> bytes) {
    for (int b : bytes) f += static_cast<char>(b);
  };
  add({0xFF, 0xDB, 0x00, 0x43, 0x00});
  f.append(64, '\x01');
  for (int tableClass : {0x00, 0x10}) {
    add({0xFF, 0xC4, 0x00, 0x14, tableClass, 1});
    f.append(15, '\0');
    add({0});
  }
  const int n = static_cast<int>(sampling.size());
  add({0xFF, progressive ? 0xC2 : 0xC0, 0, 8 + 3 * n, 8, height >> 8, height & 0xFF, width >> 8, width & 0xFF, n});
  for (int i = 0; i < n; ++i) add({i + 1, sampling[i][0] << 4 | sampling[i][1], 0});
  add({0xFF, 0xDA, 0, 6 + 2 * n, n});
  for (int i = 0; i < n; ++i) add({i + 1, 0x00});
  add({0, progressive ? 0 : 63, 0});
  if (coded) {
    // One component alone is coded block by block over its own pixels,
    // several by whole MCUs.
    int hMax = 1, vMax = 1, perMcu = 0;
    for (const auto& s : sampling) {
      hMax = std::max(hMax, s[0]);
      vMax = std::max(vMax, s[1]);
      perMcu += s[0] * s[1];
    }
    const uint64_t blocks =
        n == 1 ? uint64_t((width + 7) / 8) * ((height + 7) / 8)
               : uint64_t((width + 8 * hMax - 1) / (8 * hMax)) * ((height + 8 * vMax - 1) / (8 * vMax)) * perMcu;
    const uint64_t bits = blocks * (progressive ? 1 : 2);
    f.append((bits + 7) / 8, '\0');
  }
  add({0xFF, 0xD9});
  return f;
}

// What the decoder allocates for a picture, samples and coefficients
// included, stays within the limit, however small the file.
TEST(Jpeg, DecodingTakesNoMoreMemoryThanTheLimit) {
  const std::vector<std::array<int, 2>> s420 = {{2, 2}, {1, 1}, {1, 1}}, s411 = {{4, 1}, {1, 1}, {1, 1}},
                                        s422 = {{2, 1}, {1, 1}, {1, 1}}, s444 = {{1, 1}, {1, 1}, {1, 1}},
                                        grey = {{1, 1}};
  const struct {
    bool Progressive;
    std::vector<std::array<int, 2>> Sampling;
    int Width;
    int Height;
    std::string Refusal;
  } cases[] = {
      {true, s420, 8192, 8192,
       "decoding the progressive picture of 8192 x 8192 pixels takes 545 MiB of memory, more than 256 MiB"},
      {true, grey, 16384, 4096,
       "decoding the progressive picture of 16384 x 4096 pixels takes 449 MiB of memory, more than 256 MiB"},
      {false, s444, 8192, 8192,
       "decoding the picture of 8192 x 8192 pixels takes 449 MiB of memory, more than 256 MiB"},
      // Within the limit, sizes that are not whole MCUs.
      {true, s420, 1001, 777, ""},
      {true, s411, 999, 555, ""},
      {false, s422, 777, 1001, ""},
      {false, grey, 3001, 2999, ""},
  };
  for (const auto& c : cases) {
    const std::string file = FlatPictureFile(c.Progressive, c.Sampling, c.Width, c.Height, c.Refusal.empty());
    auto image = DecodeJpeg(file);
    if (c.Refusal.empty()) {
      ASSERT_TRUE(image) << c.Width << "x" << c.Height << ": " << image.error().Message();
      EXPECT_EQ(image->Width, c.Width);
      EXPECT_EQ(image->Height, c.Height);
    } else {
      ASSERT_FALSE(image) << c.Width << "x" << c.Height;
      EXPECT_EQ(image.error().Message(), c.Refusal);
      EXPECT_LT(file.size(), size_t{160});
    }
  }
}

// The decoder keeps at most 256 codes a table and does not check the counts.
TEST(Jpeg, AHuffmanTableOfMoreThan256CodesIsRefusedBeforeDecoding) {
  auto bytes = [](std::initializer_list<int> prefix, int fill, size_t count, std::initializer_list<int> suffix) {
    std::string s;
    for (int b : prefix) s += static_cast<char>(b);
    s.append(count, static_cast<char>(fill));
    for (int b : suffix) s += static_cast<char>(b);
    return s;
  };
  const std::initializer_list<int> oneSampleFrame = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01,
                                                     0x00, 0x01, 0x01, 0x01, 0x11, 0x00};
  std::string prefix(oneSampleFrame.size(), '\0');
  std::copy(oneSampleFrame.begin(), oneSampleFrame.end(), prefix.begin());
  // In a progressive file, the table for a later scan.
  std::string laterTable = testing::CodedPatterns().front().Bytes;
  const size_t table = laterTable.find("\xFF\xC4", laterTable.find("\xFF\xDA"));
  ASSERT_NE(table, std::string::npos);
  laterTable.replace(table + 5, 16, std::string(16, '\xFF'));

  const std::pair<std::string, int> cases[] = {
      {prefix + bytes({0xFF, 0xC4, 0x00, 0x13, 0x00}, 0xFF, 16, {0xFF, 0xD9}), 4080},
      {prefix + bytes({0xFF, 0xC4, 0x00, 0x13, 0x10}, 0x00, 14, {2, 255, 0xFF, 0xD9}), 257},
      {laterTable, 4080},
  };
  for (const auto& [file, codes] : cases) {
    auto image = DecodeJpeg(file);
    ASSERT_FALSE(image) << codes;
    EXPECT_EQ(image.error().Message(),
              "the picture is not a JPEG that can be decoded: a Huffman table holds " + std::to_string(codes) +
                  " codes, more than 256");
  }
}

// Files the decoder would misread: one whose quantisation table runs past its
// segment (the decoder then failed without a reason), and one whose scan data
// ends in the middle of a block (the decoder then lost count of its bits and
// shifted by 32). Each is refused before decoding, with what is wrong.
TEST(Jpeg, AFileTheDecoderWouldMisreadIsRefusedWithTheReason) {
  auto bytes = [](std::string hex) {
    std::erase(hex, ' ');
    std::string b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return b;
  };
  const std::pair<std::string, std::string> cases[] = {
      {
       "ffd8ffdb00300130303030303030303030303030303030303030303030303030"
       "3030303030303030303030303030303030303030303030303030303030303030"
       "30303030303030ffc20011080030003003001101301101031100ffc400140101"
       "00000000000000000000000000000001ffc40014100100000000000000000000"
       "000000000017ffda0008013000013003ffd9",
          "a quantisation table does not fit in its segment"},
      {
       "ffd8ffdb00430100000000000000000000000000000000000000000000001c00"
       "00000000000000001d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d0000"
       "000dd5d5d50000ffc2001108000f001803001101021101031100ffc400140101"
       "00000000000000000000000000000001ffc40014100100000000000000000000"
       "000000000017ffda0008010200013f01ffffda0008010300010d4921ed3d0103"
       "ffd9",
          "the coded data of scan 1 ends before its last block"},
  };
  for (const auto& [file, reason] : cases) {
    auto image = DecodeJpeg(bytes(file));
    ASSERT_FALSE(image) << reason;
    EXPECT_EQ(image.error().Message(), "the picture is not a JPEG that can be decoded: " + reason);
  }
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
