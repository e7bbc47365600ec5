// The wallpaper's pictures: the walk over a JPEG file's markers and the
// decoding of what it lets through.
#include <cstdint>
#include <vector>

#include "Agent/cli/wallpaper/image.h"
#include "fuzz.h"

using namespace morvath;
namespace wallpaper = morvath::agent::cli::wallpaper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // A block of exactly the input's size, so that a byte read past its end is
  // seen by the sanitizers.
  const std::vector<char> exact(data, data + size);
  const std::string_view bytes(exact.data(), exact.size());

  auto frame = wallpaper::ReadJpegFrame(bytes);
  if (!frame) {
    fuzz::Check(!frame.error().Message().empty(), "a refusal says why");
    return 0;
  }
  fuzz::Check(frame->Components.size() == 1 || frame->Components.size() == 3 || frame->Components.size() == 4,
              "one, three or four components");
  for (const auto& c : frame->Components)
    fuzz::Check(c.H >= 1 && c.H <= 4 && c.V >= 1 && c.V <= 4, "sampling factors of 1 to 4");

  // A few bytes of coded data can stand for many blocks (a run of empty
  // blocks, codes of one bit): a large claim within the limits takes seconds
  // and is left to the unit tests.
  const bool withinLimits = wallpaper::CheckPictureSize(frame->Width, frame->Height) &&
                            wallpaper::JpegDecodingBytes(*frame) <= wallpaper::kMaxPictureBytes;
  const uint64_t pixels = static_cast<uint64_t>(frame->Width) * static_cast<uint64_t>(frame->Height);
  if (withinLimits && pixels > (1 << 20)) return 0;
  auto image = wallpaper::DecodeJpeg(bytes);
  fuzz::Check(withinLimits || !image, "a picture beyond the limits is refused");
  if (image) {
    fuzz::Check(image->Width == frame->Width && image->Height == frame->Height, "the picture has the frame's size");
    fuzz::Check(image->Pixels.size() == static_cast<size_t>(image->Width) * image->Height * 4, "four bytes a pixel");
  } else {
    fuzz::Check(image.error().Message().find("outofmem") == std::string::npos,
                "the decoder needs no more memory than is counted for the picture");
  }
  return 0;
}
