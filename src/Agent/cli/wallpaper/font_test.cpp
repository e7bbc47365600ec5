#include "Agent/cli/wallpaper/font.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "TestSupport/test_font.h"

namespace morvath::agent::cli::wallpaper {
namespace {

using ::testing::ElementsAre;

class FontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bytes = testing::TestFontBytes();
    ASSERT_FALSE(bytes.empty()) << "cannot read " << testing::TestFontPath();
    auto font = Font::Load(std::move(bytes), 15);
    ASSERT_TRUE(font) << font.error().Message();
    font_.emplace(*font);
  }
  const Font& font() const { return *font_; }

 private:
  std::optional<Font> font_;
};

TEST_F(FontTest, MeasuresAdvances) {
  EXPECT_EQ(font().MeasureString(""), 0);
  const double a = font().MeasureString("a");
  EXPECT_GT(a, 4);
  EXPECT_LT(a, 15);
  EXPECT_GT(font().MeasureString("aa"), a);
  EXPECT_NEAR(font().MeasureString("aaaa"), 4 * a, 0.01);  // no kerning between these
  EXPECT_GT(font().MeasureString("WWW"), font().MeasureString("iii"));
}

TEST_F(FontTest, WrapsAtWordsOnly) {
  const double word = font().MeasureString("Instance");
  // Room for two of the words: the third goes on the next line.
  const double width = font().MeasureString("Instance Instance") + 1;
  EXPECT_THAT(font().WordWrap("Instance Instance Instance", width),
              ElementsAre("Instance Instance", "Instance"));
  // Blanks shrink to one and vanish at line ends.
  EXPECT_THAT(font().WordWrap("  Instance \t  Instance   Instance  ", width),
              ElementsAre("Instance Instance", "Instance"));
  // A word wider than the column stands alone, unsplit, between the others.
  const std::string longWord(40, 'W');
  EXPECT_THAT(font().WordWrap("a " + longWord + " b", word),
              ElementsAre("a", longWord, "b"));
  // Line feeds end a line, blank lines stay.
  EXPECT_THAT(font().WordWrap("one\r\ntwo\n\nthree", 300), ElementsAre("one", "two", "", "three"));
  EXPECT_THAT(font().WordWrap("", 300), ElementsAre(""));
  EXPECT_THAT(font().WordWrap("Hostname: TALVERN-1", 300), ElementsAre("Hostname: TALVERN-1"));
}

TEST_F(FontTest, DrawsInsideItsLineBoxOnly) {
  auto image = NewImage(120, 40, 0x000000FF);
  ASSERT_TRUE(image);
  font().DrawString(*image, "Hg", 10, 5, 0xFFFFFFFF);
  int inked = 0, minX = 1000, maxX = -1, minY = 1000, maxY = -1;
  for (int y = 0; y < image->Height; ++y)
    for (int x = 0; x < image->Width; ++x) {
      const uint8_t* p = image->Row(y) + x * 4;
      ASSERT_EQ(p[0], p[1]);  // white on black stays grey
      ASSERT_EQ(p[3], 255);
      if (p[0] > 0) {
        ++inked;
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    }
  EXPECT_GT(inked, 20);
  EXPECT_GE(minX, 10);
  EXPECT_LE(maxX, 10 + static_cast<int>(font().MeasureString("Hg")) + 1);
  // Capitals start a little below the top; the descender ends within the em.
  EXPECT_GE(minY, 5);
  EXPECT_LE(minY, 5 + 5);
  EXPECT_LE(maxY, 5 + 20);
}

// A small picture gets exactly what the same drawing leaves in that part of a
// picture large enough for all of it: clipping cuts glyphs at the edges, and
// never moves them, drops what is inside or wraps ink into another row.
TEST_F(FontTest, ClipsAtTheEdges) {
  constexpr int kWidth = 10, kHeight = 6, kMargin = 64;
  constexpr uint32_t kWhite = 0xFFFFFFFF;
  struct Case {
    const char* name;
    std::function<void(Image&, double dx, double dy)> draw;
  };
  const Case cases[] = {
      {"over the top and left edges",
       [&](Image& im, double dx, double dy) { font().DrawString(im, "WWWW", dx - 8, dy - 6, kWhite); }},
      {"over the right and bottom edges",
       [&](Image& im, double dx, double dy) { font().DrawString(im, "WWWW", dx + 5, dy - 2, kWhite); }},
      {"wrapped lines past the bottom",
       [&](Image& im, double dx, double dy) {
         font().DrawStringWrapped(im, "a b c d e f g", dx, dy - 8, 5, 16.3, kWhite);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto small = NewImage(kWidth, kHeight, 0x000000FF);
    auto large = NewImage(kWidth + 2 * kMargin, kHeight + 2 * kMargin, 0x000000FF);
    ASSERT_TRUE(small && large);
    c.draw(*small, 0, 0);
    c.draw(*large, kMargin, kMargin);
    int inkedInside = 0, inkedOutside = 0;
    for (int y = 0; y < large->Height; ++y)
      for (int x = 0; x < large->Width; ++x) {
        const bool inside = x >= kMargin && x < kMargin + kWidth && y >= kMargin && y < kMargin + kHeight;
        const uint8_t* want = large->Row(y) + x * 4;
        if (!inside) {
          inkedOutside += want[0] > 0;
          continue;
        }
        inkedInside += want[0] > 0;
        const uint8_t* got = small->Row(y - kMargin) + (x - kMargin) * 4;
        ASSERT_TRUE(std::equal(got, got + 4, want)) << "at " << x - kMargin << "," << y - kMargin;
      }
    // Both sides of each edge crossed are inked: the case really clips.
    EXPECT_GT(inkedInside, 0);
    EXPECT_GT(inkedOutside, 0);
  }
}

TEST(Font, RefusesWhatIsNoFont) {
  for (std::string bytes : {std::string(), std::string("abc"), std::string(200, 'x')}) {
    auto font = Font::Load(bytes, 15);
    ASSERT_FALSE(font);
    EXPECT_EQ(font.error().Message(), "the font file is not a TrueType font");
  }
}

}  // namespace
}  // namespace morvath::agent::cli::wallpaper
