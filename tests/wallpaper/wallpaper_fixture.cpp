// wallpaper_fixture.exe WIDTH HEIGHT PATH: a JPEG picture (blue, with a white
// band at the top) for the black-box runs of the wallpaper command.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Agent/cli/wallpaper/image.h"

int main(int argc, char** argv) {
  using namespace morvath::agent::cli::wallpaper;
  if (argc != 4) {
    std::fprintf(stderr, "usage: wallpaper_fixture WIDTH HEIGHT PATH\n");
    return 2;
  }
  auto image = NewImage(std::atoi(argv[1]), std::atoi(argv[2]), 0x2050A0FF);
  if (!image) {
    std::fprintf(stderr, "%s\n", image.error().Message().c_str());
    return 1;
  }
  for (int y = 0; y < image->Height / 10; ++y)
    for (int x = 0; x < image->Width * 4; ++x) image->Row(y)[x] = 255;
  auto jpeg = EncodeJpeg(*image, 90);
  if (!jpeg) {
    std::fprintf(stderr, "%s\n", jpeg.error().Message().c_str());
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary);
  out.write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
  out.close();
  return out ? 0 : 1;
}
