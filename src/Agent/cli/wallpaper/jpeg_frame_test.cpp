#include "Agent/cli/wallpaper/jpeg_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TestSupport/test_pictures.h"

namespace morvath::agent::cli::wallpaper {
namespace {

// Hexadecimal digits, blanks between them for reading.
std::string Hex(std::string hex) {
  std::erase(hex, ' ');
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Reads from a block of exactly the file's size, so that the sanitizers see
// any byte read past its end.
Result<JpegFrame> ReadExactly(const std::string& file) {
  auto block = std::make_unique<char[]>(file.size());
  std::copy(file.begin(), file.end(), block.get());
  return ReadJpegFrame(std::string_view(block.get(), file.size()));
}

TEST(ReadJpegFrame, ReadsTheFrameOfEveryCoding) {
  for (const auto& coded : testing::CodedPatterns()) {
    auto frame = ReadExactly(coded.Bytes);
    ASSERT_TRUE(frame) << coded.Coding << ": " << frame.error().Message();
    EXPECT_EQ(frame->Progressive, coded.Progressive) << coded.Coding;
    EXPECT_EQ(frame->Width, testing::kPatternWidth) << coded.Coding;
    EXPECT_EQ(frame->Height, testing::kPatternHeight) << coded.Coding;
    ASSERT_EQ(frame->Components.size(), coded.Sampling.size()) << coded.Coding;
    for (size_t i = 0; i < coded.Sampling.size(); ++i) {
      EXPECT_EQ(frame->Components[i].H, coded.Sampling[i][0]) << coded.Coding << " " << i;
      EXPECT_EQ(frame->Components[i].V, coded.Sampling[i][1]) << coded.Coding << " " << i;
    }
  }
}

TEST(ReadJpegFrame, WalksTheMarkersAsTheDecoderDoes) {
  // A frame of 11 x 9 pixels in one component, a scan of it, and a Huffman
  // table segment with 4,080 codes.
  const std::string frame = "ffc0000b 08 0009 000b 01 011100";
  const std::string scan = "ffda0008 01 0100 003f00";
  const std::string overfull = "ffc40013 00 ffffffffffffffffffffffffffffffff";
  const struct {
    std::string File;
    std::string Error;  // empty: read
  } cases[] = {
      {"", "the file has no start marker"},
      {"ffd9", "the file has no start marker"},
      {"d8ffd8", "the file has no start marker"},
      {"ffd8", "the file ends before its end marker"},
      {"ffd8" + frame, "the file ends before its end marker"},
      {"ffd8ffe0", "the file ends before its end marker"},
      {"ffd8ffe000", "the file ends before its end marker"},
      {"ffd8ffe00010abcd", "the file ends before its end marker"},
      {"ffd8ffe0ffffffd9", "the file ends before its end marker"},
      {"ffd8ffe00001ffd9", "a segment's length, 1, is less than the 2 bytes of the length itself"},
      {"ffd8ffd9", "the file has no frame header"},
      {"ffd8" + scan + "00ffd9", "a scan comes before the frame header"},
      {"ffd8" + frame + frame + "ffd9", "the file has more than one frame header"},
      {"ffd8ffc3000b08 0009 000b 01 011100ffd9", "the file holds a marker of a kind that is not decoded (0xC3)"},
      {"ffd8ffc9000b08 0009 000b 01 011100ffd9", "the file holds a marker of a kind that is not decoded (0xC9)"},
      {"ffd8ffd0ffd9", "the file holds a marker of a kind that is not decoded (0xD0)"},
      {"ffd8ff00ffd9", "the file holds a marker of a kind that is not decoded (0x00)"},
      {"ffd8ffc0000e 08 0009 000b 02 011100 021100ffd9", "the frame header is not valid"},
      {"ffd8ffc0000b 08 0009 000b 01 010100ffd9", "the frame header is not valid"},
      {"ffd8ffc0000b 08 0009 000b 01 015100ffd9", "the frame header is not valid"},
      {"ffd8ffc0000b 08 0009 000b 01 011000ffd9", "the frame header is not valid"},
      {"ffd8ffc0000e 08 0009 000b 01 011100 000000ffd9", "the frame header is not valid"},
      {"ffd8ffc00007 08 0009 000bffd9", "the frame header is not valid"},
      {"ffd8" + overfull + frame + scan + "00ffd9", "a Huffman table holds 4080 codes, more than 256"},
      {"ffd8" + frame + scan + "12ff0034" + overfull + "ffd9", "a Huffman table holds 4080 codes, more than 256"},
      {"ffd8ffc40012 00 01000000000000000000000000000000 ffd9", "a Huffman table does not fit in its segment"},
      {"ffd8ffc40014 00 02000000000000000000000000000000 00ffd9", "a Huffman table does not fit in its segment"},
      {"ffd8ffc40017 00 01000000000000000000000000000000 00 11 01000000ffd9",
       "a Huffman table does not fit in its segment"},
      {"ffd8" + frame + scan + "1234", "the file ends before its end marker"},
      {"ffd8" + frame + scan + "1234ff", "the file ends before its end marker"},
      {"ffd8" + frame + scan + "1234ffd0", "the file ends before its end marker"},
      // Fill bytes, bytes between segments, two tables in a segment, table
      // bytes inside application data, restart markers and FF 00 in the data.
      {"ffffd8" + frame + "ffff" + scan + "ffd9", ""},
      {"ffd8 0102 ffc40026 00 01000000000000000000000000000000 00 10 01000000000000000000000000000000 00" + frame +
           scan + "ffd9",
       ""},
      {"ffd8 ffe10016 ffc4001300 ffffffffffffffffffffffffffffff" + frame + scan + "ffd9", ""},
      {"ffd8" + frame + scan + "12ff00ffd034ffd1ffff0056ffd9", ""},
      {"ffd8" + frame + scan + "12ffffd9", ""},
  };
  for (const auto& c : cases) {
    auto read = ReadExactly(Hex(c.File));
    if (c.Error.empty()) {
      ASSERT_TRUE(read) << c.File << ": " << read.error().Message();
      EXPECT_EQ(read->Width, 11) << c.File;
      EXPECT_EQ(read->Height, 9) << c.File;
      EXPECT_FALSE(read->Progressive) << c.File;
    } else {
      ASSERT_FALSE(read) << c.File;
      EXPECT_EQ(read.error().Message(), c.Error) << c.File;
    }
  }
}

}  // namespace
}  // namespace morvath::agent::cli::wallpaper
