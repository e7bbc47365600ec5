// Pictures in memory and their JPEG form. Decoding is bounded, so that a
// small file that claims a huge picture cannot exhaust memory at logon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Types/error.h"

namespace morvath::agent::cli::wallpaper {

// 8-bit RGBA, rows top to bottom, 4 * Width bytes each.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;

  uint8_t* Row(int y) { return Pixels.data() + static_cast<size_t>(y) * Width * 4; }
  const uint8_t* Row(int y) const { return Pixels.data() + static_cast<size_t>(y) * Width * 4; }
};

// Largest picture accepted, per side and in bytes of decoded RGBA pixels.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr uint64_t kMaxPictureBytes = uint64_t{256} << 20;
// Larger files are not read into memory.
inline constexpr int64_t kMaxPictureFileBytes = int64_t{256} << 20;

// Checks a size against the limits above: "the picture is W x H pixels, larger
// than ..." when it passes one, an error also for a side below 1.
Status CheckPictureSize(int64_t width, int64_t height);

// A picture of the size filled with one colour.
Result<Image> NewImage(int width, int height, uint32_t rgba);

// Decodes a baseline or progressive JPEG; any other format is an error.
Result<Image> DecodeJpeg(std::string_view bytes);
// Encodes as a JPEG of the quality (1-100); alpha is dropped.
Result<std::string> EncodeJpeg(const Image& image, int quality);

}  // namespace morvath::agent::cli::wallpaper
