// The JPEG codec: stb_image and stb_image_write, compiled here and nowhere
// else, reduced to JPEG (a picture in another format fails to decode, as the
// wallpaper wants).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "Agent/cli/wallpaper/image.h"
#include "Types/format.h"

namespace {

// What the decoder may still allocate on this thread: the memory counted for
// the picture being decoded, and nothing outside a decoding. A block freed
// does not come back, which costs nothing: the decoder frees its blocks at the
// end (all but its format check's state, which the count includes).
thread_local uint64_t t_decoderBytesLeft = 0;

void* DecoderMalloc(size_t n) {
  if (n > t_decoderBytesLeft) return nullptr;
  t_decoderBytesLeft -= n;
  return std::malloc(n);
}

// Not used by the JPEG decoder, which allocates each block once.
[[maybe_unused]] void* DecoderRealloc(void* block, size_t n) {
  if (n > t_decoderBytesLeft) return nullptr;
  t_decoderBytesLeft -= n;
  return std::realloc(block, n);
}

}  // namespace

#define STBI_MALLOC(n) DecoderMalloc(n)
#define STBI_REALLOC(block, n) DecoderRealloc(block, n)
#define STBI_FREE(block) std::free(block)
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 16384
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace morvath::agent::cli::wallpaper {

static_assert(STBI_MAX_DIMENSIONS == kMaxPictureSide);

PixelBuffer::PixelBuffer(size_t n) : block_(static_cast<uint8_t*>(std::malloc(n ? n : 1))), size_(n) {
  if (!block_) throw std::bad_alloc();
}

// The decoder's blocks come from malloc (through DecoderMalloc).
PixelBuffer PixelBuffer::Adopt(uint8_t* block, size_t n) {
  PixelBuffer b;
  b.block_.reset(block);
  b.size_ = n;
  return b;
}

PixelBuffer::PixelBuffer(const PixelBuffer& other) : PixelBuffer(other.size_) {
  if (size_) std::memcpy(data(), other.data(), size_);
}

PixelBuffer& PixelBuffer::operator=(const PixelBuffer& other) {
  if (this != &other) *this = PixelBuffer(other);
  return *this;
}

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  block_ = std::move(other.block_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

bool PixelBuffer::operator==(const PixelBuffer& other) const {
  return size_ == other.size_ && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
}

Status CheckPictureSize(int64_t width, int64_t height) {
  if (width < 1 || height < 1) return Fail(Errorf("the picture size %d x %d is not valid", width, height));
  if (width > kMaxPictureSide || height > kMaxPictureSide ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > kMaxPictureBytes)
    return Fail(Errorf("the picture is %d x %d pixels, larger than %d x %d pixels or %d MiB of pixel data", width,
                       height, kMaxPictureSide, kMaxPictureSide, kMaxPictureBytes >> 20));
  return Ok();
}

Result<Image> NewImage(int width, int height, uint32_t rgba) {
  if (auto s = CheckPictureSize(width, height); !s) return Fail(s.error());
  Image image;
  try {
    image.Pixels = PixelBuffer(static_cast<size_t>(width) * height * 4);
  } catch (const std::bad_alloc&) {
    return Fail(Errorf("not enough memory for a picture of %d x %d pixels", width, height));
  }
  image.Width = width;
  image.Height = height;
  const uint8_t px[4] = {static_cast<uint8_t>(rgba >> 24), static_cast<uint8_t>(rgba >> 16),
                         static_cast<uint8_t>(rgba >> 8), static_cast<uint8_t>(rgba)};
  for (size_t i = 0; i < image.Pixels.size(); i += 4) std::memcpy(&image.Pixels[i], px, 4);
  return image;
}

// Everything stb_image allocates to decode the frame into RGBA pixels: its
// decoder state (twice, the first to recognise the format), each component's
// samples padded to whole MCUs with 15 bytes to align them, a progressive
// picture's coefficients (two bytes a sample), a line buffer per component and
// the pixels.
uint64_t JpegDecodingBytes(const JpegFrame& frame) {
  int hMax = 1, vMax = 1;
  for (const auto& c : frame.Components) {
    hMax = std::max(hMax, c.H);
    vMax = std::max(vMax, c.V);
  }
  const uint64_t width = static_cast<uint64_t>(frame.Width), height = static_cast<uint64_t>(frame.Height);
  const uint64_t mcusAcross = (width + 8 * hMax - 1) / (8 * hMax);
  const uint64_t mcusDown = (height + 8 * vMax - 1) / (8 * vMax);
  uint64_t total = 2 * sizeof(stbi__jpeg) + width * height * 4 + 1;
  for (const auto& c : frame.Components) {
    const uint64_t samples = mcusAcross * c.H * 8 * mcusDown * c.V * 8;
    total += samples + 15 + width + 3;
    if (frame.Progressive) total += samples * 2 + 15;
  }
  return total;
}

namespace {

// Gives the decoder its memory for one picture on this thread.
class DecoderBudget {
 public:
  explicit DecoderBudget(uint64_t bytes) { t_decoderBytesLeft = bytes; }
  ~DecoderBudget() { t_decoderBytesLeft = 0; }
  DecoderBudget(const DecoderBudget&) = delete;
  DecoderBudget& operator=(const DecoderBudget&) = delete;
};

Error NotDecodable(std::string_view why) {
  return Errorf("the picture is not a JPEG that can be decoded: %s", why);
}

}  // namespace

Result<Image> DecodeJpeg(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return Fail(Error("the picture file is too large"));
  // The file's layout first: nothing is allocated for a picture beyond the
  // limits, and the decoder never sees a table it would overrun.
  auto frame = ReadJpegFrame(bytes);
  if (!frame) return Fail(NotDecodable(frame.error().Message()));
  if (auto s = CheckPictureSize(frame->Width, frame->Height); !s) return Fail(s.error());
  const uint64_t need = JpegDecodingBytes(*frame);
  if (need > kMaxPictureBytes)
    return Fail(Errorf("decoding the %spicture of %d x %d pixels takes %d MiB of memory, more than %d MiB",
                       frame->Progressive ? "progressive " : "", frame->Width, frame->Height,
                       (need + (1 << 20) - 1) >> 20, kMaxPictureBytes >> 20));

  // The coded data too: the decoder must never run out of it.
  if (auto s = CheckJpegScans(bytes, *frame); !s) return Fail(NotDecodable(s.error().Message()));

  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int width = 0, height = 0, components = 0;
  stbi_uc* pixels = nullptr;
  {
    DecoderBudget budget(need);
    // The decoder sets a reason on some failures only, and keeps the last one
    // of this thread until another replaces it.
    stbi__g_failure_reason = nullptr;
    pixels = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &components, 4);
  }
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return Fail(NotDecodable(why ? why : "the decoder failed without giving a reason"));
  }
  Image image;
  image.Pixels = PixelBuffer::Adopt(pixels, static_cast<size_t>(width) * height * 4);
  if (width != frame->Width || height != frame->Height)
    return Fail(NotDecodable("the decoded size differs from the frame header's"));
  image.Width = width;
  image.Height = height;
  return image;
}

Result<std::string> EncodeJpeg(const Image& image, int quality) {
  if (auto s = CheckPictureSize(image.Width, image.Height); !s) return Fail(s.error());
  if (image.Pixels.size() != static_cast<size_t>(image.Width) * image.Height * 4)
    return Fail(Error("the picture's pixels do not match its size"));
  struct Sink {
    std::string out;
    bool failed = false;
  } sink;
  auto write = [](void* context, void* data, int size) {
    auto* s = static_cast<Sink*>(context);
    if (s->failed || size <= 0) return;
    try {
      s->out.append(static_cast<const char*>(data), static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      s->failed = true;
    }
  };
  if (!stbi_write_jpg_to_func(write, &sink, image.Width, image.Height, 4, image.Pixels.data(), quality) || sink.failed)
    return Fail(Errorf("failed to encode a JPEG of %d x %d pixels", image.Width, image.Height));
  return std::move(sink.out);
}

}  // namespace morvath::agent::cli::wallpaper
