// stb_truetype is compiled here and nowhere else.
#include "Agent/cli/wallpaper/font.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "Common/text/utf.h"
#include "Types/format.h"

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace morvath::agent::cli::wallpaper {

// Shared by every copy of a Font; info points into data's buffer, so data must stay unchanged
// while the Face lives.
struct Font::Face {
  std::string data;
  stbtt_fontinfo info{};
  float scale = 0;
  double ascent = 0;  // pixels above the baseline
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Keeps empty parts: "one\n\ntwo" gives "one", "", "two", and an empty string gives one empty
// part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Runs between blanks, so leading, trailing and repeated blanks vanish; a carriage return counts
// as a blank, which drops the one before a line feed.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

}  // namespace

Result<Font> Font::Load(std::string fileBytes, double pixelSize) {
  // The rest of Load works with int offsets into the bytes, so larger files are refused up front.
  if (fileBytes.size() > static_cast<size_t>(INT_MAX)) return Fail(Error("the font file is too large"));
  auto face = std::make_shared<Face>();
  face->data = std::move(fileBytes);
  const auto* bytes = reinterpret_cast<const unsigned char*>(face->data.data());
  // The table directory must lie inside the file before stb_truetype reads it.
  if (face->data.size() < 12) return Fail(Error("the font file is not a TrueType font"));
  // Index 0 is a plain file's font or a collection's first; a negative offset means none was
  // found.
  const int offset = stbtt_GetFontOffsetForIndex(bytes, 0);
  if (offset < 0 || !stbtt_InitFont(&face->info, bytes, offset))
    return Fail(Error("the font file is not a TrueType font"));
  face->scale = stbtt_ScaleForMappingEmToPixels(&face->info, static_cast<float>(pixelSize));
  int ascent = 0, descent = 0, lineGap = 0;
  stbtt_GetFontVMetrics(&face->info, &ascent, &descent, &lineGap);
  // Ascent comes in font units; 1900 units at a scale of 0.0073 gives about 13.9 pixels, which
  // DrawString adds to a line's top to find its baseline.
  face->ascent = ascent * static_cast<double>(face->scale);
  return Font(std::move(face));
}

double Font::MeasureString(std::string_view text) const {
  const stbtt_fontinfo* info = &face_->info;
  double width = 0;
  int prev = 0;
  for (char32_t cp : morvath::common::text::Utf8ToUtf32Lossy(text)) {
    // A code point the font lacks maps to glyph 0 and is measured with that glyph's advance;
    // kerning starts from the second code point.
    const int glyph = stbtt_FindGlyphIndex(info, static_cast<int>(cp));
    if (prev) width += stbtt_GetGlyphKernAdvance(info, prev, glyph) * static_cast<double>(face_->scale);
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(info, glyph, &advance, &bearing);
    width += advance * static_cast<double>(face_->scale);
    prev = glyph;
  }
  return width;
}

std::vector<std::string> Font::WordWrap(std::string_view text, double width) const {
  std::vector<std::string> lines;
  // Each paragraph yields at least one line, so an empty text or a blank line between two line
  // feeds gives an empty line.
  for (std::string_view paragraph : Split(text, '\n')) {
    std::string line;
    bool any = false;
    for (std::string_view word : Words(paragraph)) {
      // The first word is taken whatever its width, which is how a too-wide word gets a line of
      // its own.
      if (!any) {
        line = word;
        any = true;
        continue;
      }
      std::string candidate = line + " " + std::string(word);
      // The whole candidate is measured, so kerning across the joining blank counts.
      if (MeasureString(candidate) <= width) {
        line = std::move(candidate);
      } else {
        lines.push_back(std::move(line));
        line = word;
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void Font::DrawString(Image& image, std::string_view text, double x, double top, uint32_t rgba) const {
  const stbtt_fontinfo* info = &face_->info;
  const float scale = face_->scale;
  // Rounded once per line, so every glyph shares one integer baseline; top 5 with ascent 13.9 puts
  // it at row 19.
  const int baseline = static_cast<int>(std::lround(top + face_->ascent));
  const int colour[3] = {static_cast<int>(rgba >> 24 & 0xFF), static_cast<int>(rgba >> 16 & 0xFF),
                         static_cast<int>(rgba >> 8 & 0xFF)};
  const int alpha = static_cast<int>(rgba & 0xFF);
  std::vector<unsigned char> coverage;
  double pen = x;
  int prev = 0;
  for (char32_t cp : morvath::common::text::Utf8ToUtf32Lossy(text)) {
    const int glyph = stbtt_FindGlyphIndex(info, static_cast<int>(cp));
    if (prev) pen += stbtt_GetGlyphKernAdvance(info, prev, glyph) * static_cast<double>(scale);
    prev = glyph;
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(info, glyph, &advance, &bearing);
    const double left = std::floor(pen);
    // A pen at 10.6 renders the glyph shifted by 0.6 pixels from column 10, so fractional advances
    // are kept.
    const float shift = static_cast<float>(pen - left);
    pen += advance * static_cast<double>(scale);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(info, glyph, scale, scale, shift, 0, &x0, &y0, &x1, &y1);
    const int w = x1 - x0, h = y1 - y0;
    if (w <= 0 || h <= 0) continue;
    coverage.assign(static_cast<size_t>(w) * h, 0);
    stbtt_MakeGlyphBitmapSubpixel(info, coverage.data(), w, h, w, scale, scale, shift, 0, glyph);
    const int gx = static_cast<int>(left) + x0, gy = baseline + y0;
    // Rows and columns are clipped to the picture before indexing, starting past any part above or
    // left of it.
    for (int row = std::max(0, -gy); row < h && gy + row < image.Height; ++row) {
      uint8_t* dst = image.Row(gy + row);
      for (int col = std::max(0, -gx); col < w && gx + col < image.Width; ++col) {
        // Coverage is scaled by the colour's alpha: coverage 255 at alpha 128 gives 128.
        const int a = coverage[static_cast<size_t>(row) * w + col] * alpha / 255;
        if (a == 0) continue;
        uint8_t* px = dst + static_cast<size_t>(gx + col) * 4;
        // Rounded blend of the three colour channels; the alpha byte stays. White at a = 128 over
        // black gives (32640 + 127) / 255 = 128.
        for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((colour[c] * a + px[c] * (255 - a) + 127) / 255);
      }
    }
  }
}

void Font::DrawStringWrapped(Image& image, std::string_view text, double x, double top, double width, double pitch,
                             uint32_t rgba) const {
  double y = top;
  for (const std::string& line : WordWrap(text, width)) {
    DrawString(image, line, x, y, rgba);
    y += pitch;
  }
}

}  // namespace morvath::agent::cli::wallpaper
