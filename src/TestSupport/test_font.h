// The TrueType font the wallpaper tests draw with: DejaVu Sans from Debian's
// fonts-dejavu-core (scripts/setup.sh installs it), read from the build
// machine (under Wine through drive Z:).
#pragma once

#include <string>

namespace morvath::testing {

// The font file's path as the test program sees it.
std::string TestFontPath();
// Its bytes; empty when it cannot be read.
std::string TestFontBytes();

}  // namespace morvath::testing
