// The picture work of the `wallpaper` command: copying the chosen picture,
// scaling it to the desktop and drawing the instance facts in a column at the
// right edge. Every picture is written whole to a temporary file that then
// replaces the old one, so a failure never leaves a torn picture behind.
#pragma once

#include <string>
#include <vector>

#include "Agent/cli/wallpaper/image.h"
#include "Dependencies/util/util.h"
#include "Types/error.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::agent::cli::wallpaper {

inline constexpr uint32_t kTextColour = 0xFFFFFFFF;  // opaque white
inline constexpr double kFontSize = 15;              // em, in pixels
inline constexpr int kColumnWidth = 300;             // at the right edge
inline constexpr double kFirstLineTop = 50;
inline constexpr double kBottomMargin = 50;
inline constexpr int kLineLimit = 25;  // wrapped lines in all
inline constexpr double kLineSpacing = 1.3;
// The wrapped lines of one block are this far apart: the block-height rule
// below advances 15 + 1.3 pixels per further line, and drawing at the same
// pitch keeps each block inside the height it is given.
inline constexpr double kLinePitch = kFontSize + kLineSpacing;
inline constexpr int kJpegQuality = 75;
inline constexpr int kSubstituteWidth = 1920;
inline constexpr int kSubstituteHeight = 1200;
inline constexpr uint32_t kSubstituteColour = 0x000000FF;  // opaque black

// The height given to a block of n wrapped lines: 19 below two lines,
// otherwise (n - 1) * 15 + (n - 2) * 1.3 + 19.
double BlockHeight(int lines);

class Font;

// One fact as drawn: its top and the number of lines it wraps into.
struct TextBlock {
  std::string Text;
  double Top = 0;
  int Lines = 0;
};

// Where the facts go on a desktop of the height: from the first line's top
// down, each block as high as BlockHeight gives; the first block that would
// pass the bottom margin, or that would bring the wrapped lines beyond the
// line limit (logged), ends the list.
std::vector<TextBlock> LayOutText(const Font& font, const std::vector<std::string>& lines, int desktopHeight,
                                  types::Logger& logger);

// Copies source to destination (nothing when both are the same text). A
// source that does not exist is first created as the black substitute
// picture at its own path.
Status CopyWallpaper(types::FileSystem& fs, const std::string& source, const std::string& destination);

// Writes the 1920 x 1200 black substitute picture (JPEG, quality 75) to path.
Status CreateNewWallpaper(types::FileSystem& fs, const std::string& path);

// Rewrites the JPEG at path resized to exactly width x height with the
// Lanczos-3 filter (`threads` workers, 0: one per processor).
Status Scale(types::FileSystem& fs, int width, int height, const std::string& path, int threads = 0);

// Scales the picture at path to the desktop, draws the lines in white in the
// column at the right edge, and saves the result over the same path.
Status RenderWallpaper(morvath::dependencies::util::Util& util, const std::vector<std::string>& lines, const std::string& path,
                       const std::string& fontPath, int threads = 0);

}  // namespace morvath::agent::cli::wallpaper
