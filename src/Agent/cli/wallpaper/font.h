// TrueType text for the wallpaper: measuring, word wrapping and drawing
// anti-aliased lines onto a picture. The font file is the system's own font
// (a file only administrators can change).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/cli/wallpaper/image.h"
#include "Types/error.h"

namespace morvath::agent::cli::wallpaper {

class Font {
 public:
  // The font in a TrueType file's bytes, scaled so that its em is `pixelSize`
  // pixels; an error when the bytes are no TrueType font.
  static Result<Font> Load(std::string fileBytes, double pixelSize);

  // The width of one line of text in pixels (advances and kerning).
  double MeasureString(std::string_view text) const;
  // The text in lines no wider than `width`: line feeds end a line, words
  // (runs without blanks or tabs) are never split, and a word wider than the
  // width stands on a line of its own. Blanks between words shrink to one.
  // At least one line, which may be empty.
  std::vector<std::string> WordWrap(std::string_view text, double width) const;
  // One line with the top of its line box at `top` and its pen starting at x;
  // what falls outside the picture is clipped. `rgba` is 0xRRGGBBAA.
  void DrawString(Image& image, std::string_view text, double x, double top, uint32_t rgba) const;
  // WordWrap's lines, each `pitch` pixels below the one before.
  void DrawStringWrapped(Image& image, std::string_view text, double x, double top, double width, double pitch,
                         uint32_t rgba) const;

 private:
  struct Face;
  explicit Font(std::shared_ptr<const Face> face) : face_(std::move(face)) {}
  std::shared_ptr<const Face> face_;
};

}  // namespace morvath::agent::cli::wallpaper
