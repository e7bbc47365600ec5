// Pictures in memory and their JPEG form. Decoding is bounded, so that a
// small file that claims a huge picture cannot exhaust memory at logon.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "Agent/cli/wallpaper/jpeg_frame.h"
#include "Types/error.h"

namespace morvath::agent::cli::wallpaper {

// Pixel memory that is not cleared when made (every byte is written anyway,
// and a 4K picture is 33 MB) and that takes over the decoder's block instead
// of copying it.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  // n bytes of undefined content; std::bad_alloc when memory is short.
  explicit PixelBuffer(size_t n);
  // Takes ownership of a block from malloc of n bytes.
  static PixelBuffer Adopt(uint8_t* block, size_t n);

  PixelBuffer(const PixelBuffer& other);
  PixelBuffer& operator=(const PixelBuffer& other);
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;

  uint8_t* data() { return block_.get(); }
  const uint8_t* data() const { return block_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return block_.get()[i]; }
  const uint8_t& operator[](size_t i) const { return block_.get()[i]; }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  bool operator==(const PixelBuffer& other) const;

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> block_;
  size_t size_ = 0;
};

// 8-bit RGBA, rows top to bottom, 4 * Width bytes each.
struct Image {
  int Width = 0;
  int Height = 0;
  PixelBuffer Pixels;

  uint8_t* Row(int y) { return Pixels.data() + static_cast<size_t>(y) * Width * 4; }
  const uint8_t* Row(int y) const { return Pixels.data() + static_cast<size_t>(y) * Width * 4; }
};

// Largest picture accepted, per side and in bytes of decoded RGBA pixels.
// Decoding a JPEG takes at most kMaxPictureBytes in all, the decoder's samples
// and a progressive picture's coefficients included: three components at full
// resolution reach it at about 38 million pixels, 20 million when progressive.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr uint64_t kMaxPictureBytes = uint64_t{256} << 20;
// Larger files are not read into memory.
inline constexpr int64_t kMaxPictureFileBytes = int64_t{256} << 20;

// Checks a size against the limits above: "the picture is W x H pixels, larger
// than ..." when it passes one, an error also for a side below 1.
Status CheckPictureSize(int64_t width, int64_t height);

// A picture of the size filled with one colour.
Result<Image> NewImage(int width, int height, uint32_t rgba);

// What decoding a JPEG of the frame allocates in all, in bytes.
uint64_t JpegDecodingBytes(const JpegFrame& frame);
// Decodes a baseline, extended sequential or progressive JPEG (8-bit, Huffman
// coded); any other format is an error, and so is a picture whose decoding
// would take more than kMaxPictureBytes of memory.
Result<Image> DecodeJpeg(std::string_view bytes);
// Encodes as a JPEG of the quality (1-100); alpha is dropped.
Result<std::string> EncodeJpeg(const Image& image, int quality);

}  // namespace morvath::agent::cli::wallpaper
