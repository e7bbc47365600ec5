/*
 * Locates DejaVu Sans on the build machine, through drive Z: in Windows builds, and reads its
 * bytes. An unreadable file gives an empty string.
 */
#include "TestSupport/test_font.h"

#include <fstream>
#include <iterator>

namespace morvath::testing {

std::string TestFontPath() {
#ifdef _WIN32
  return "Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf";
#else
  return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
#endif
}

std::string TestFontBytes() {
  std::ifstream in(TestFontPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace morvath::testing
