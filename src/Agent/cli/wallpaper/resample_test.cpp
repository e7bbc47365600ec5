/*
 * Checks the fixed-point resampler against a plain double-precision Lanczos-3 resize, pins a few
 * known filter values, and checks that same-size copies are exact, flat colours stay flat, thread
 * count does not change a single byte, and bad sizes or pixel buffers are refused. Pattern
 * supplies the input pictures and Reference supplies the expected output.
 */
#include "Agent/cli/wallpaper/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace morvath::agent::cli::wallpaper {
namespace {

// Edges, gradients and noise: everything a resampler can get wrong shows.
Image Pattern(int w, int h, uint32_t seed = 1) {
  Image img;
  img.Width = w;
  img.Height = h;
  img.Pixels = PixelBuffer(static_cast<size_t>(w) * h * 4);
  // A linear congruential sequence seeded per picture, so each seed gives the same noise on every
  // run.
  uint32_t state = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      uint8_t* p = img.Row(y) + x * 4;
      // Red is a horizontal ramp from 0 at x = 0 to 255 at x = w - 1; the max(1, ...) keeps a
      // one-pixel-wide picture from dividing by zero.
      p[0] = static_cast<uint8_t>((x * 255) / std::max(1, w - 1));
      // Green alternates between 20 and 230 in blocks 3 pixels wide and 5 pixels tall, giving hard
      // edges that ring under Lanczos.
      p[1] = ((x / 3 + y / 5) % 2) ? 230 : 20;
      p[2] = static_cast<uint8_t>(state >> 24);
      p[3] = 255;
    }
  return img;
}

// A straightforward double-precision Lanczos-3 resize (clamped to the 8-bit
// range between the passes, as an 8-bit pipeline is): what the fixed-point
// code must agree with.
std::vector<double> ReferenceWeights(int in, int out, int i, int& first) {
  // Same window rule as ComputeAxis, kept in doubles with no rounding or zero trimming. For 64 ->
  // 32: scale 2, support 6, i = 0 gives center 1.0, first = max(0, floor(-4.5)) = 0 and last =
  // min(64, floor(7.5)) = 7, so samples 0..6.
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(1.0, scale);
  const double support = 3 * stretch;
  const double center = (i + 0.5) * scale;
  first = std::max(0, static_cast<int>(std::floor(center - support + 0.5)));
  const int last = std::min(in, static_cast<int>(std::floor(center + support + 0.5)));
  std::vector<double> w;
  double sum = 0;
  for (int j = first; j < last; ++j) {
    const double x = std::fabs((j + 0.5 - center) / stretch) * std::numbers::pi;
    const double v = x < 1e-12 ? 1.0 : (x >= 3 * std::numbers::pi ? 0.0 : std::sin(x) / x * std::sin(x / 3) / (x / 3));
    w.push_back(v);
    sum += v;
  }
  // Dividing by the sum makes the weights add to 1, the double counterpart of the exact 1 << 14
  // total in the fixed-point weights.
  for (double& v : w) v /= sum;
  return w;
}

std::vector<double> Reference(const Image& src, int ow, int oh) {
  // Columns first, into an ow x src.Height picture of doubles clamped to 0..255 but not rounded;
  // the rows are then filtered from it.
  std::vector<double> mid(static_cast<size_t>(ow) * src.Height * 4);
  for (int x = 0; x < ow; ++x) {
    int first = 0;
    auto w = ReferenceWeights(src.Width, ow, x, first);
    for (int y = 0; y < src.Height; ++y)
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (size_t k = 0; k < w.size(); ++k) acc += w[k] * src.Row(y)[(first + k) * 4 + c];
        mid[(static_cast<size_t>(y) * ow + x) * 4 + c] = std::clamp(acc, 0.0, 255.0);
      }
  }
  std::vector<double> out(static_cast<size_t>(ow) * oh * 4);
  for (int y = 0; y < oh; ++y) {
    int first = 0;
    auto w = ReferenceWeights(src.Height, oh, y, first);
    for (int x = 0; x < ow; ++x)
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (size_t k = 0; k < w.size(); ++k) acc += w[k] * mid[((first + k) * ow + x) * 4 + c];
        out[(static_cast<size_t>(y) * ow + x) * 4 + c] = std::clamp(acc, 0.0, 255.0);
      }
  }
  return out;
}

TEST(Lanczos3, ZerosAtWholeNumbersAndNothingBeyondThree) {
  EXPECT_DOUBLE_EQ(Lanczos3(0), 1.0);
  for (double x : {1.0, 2.0, -1.0, -2.0}) EXPECT_NEAR(Lanczos3(x), 0.0, 1e-15) << x;
  for (double x : {3.0, 3.5, -4.0, 100.0}) EXPECT_EQ(Lanczos3(x), 0.0) << x;
  // sinc(1/2) * sinc(1/6) = (2 / pi) * (3 / pi)
  EXPECT_NEAR(Lanczos3(0.5), 6 / (std::numbers::pi * std::numbers::pi), 1e-12);
  EXPECT_EQ(Lanczos3(1.3), Lanczos3(-1.3));
  EXPECT_LT(Lanczos3(1.5), 0.0);  // the first negative lobe
}

TEST(Resize, AgreesWithADoublePrecisionResize) {
  const struct {
    int w, h, ow, oh;
  } cases[] = {
      {97, 61, 40, 30},    // reduction, odd factors
      {64, 48, 32, 24},    // exactly half
      {31, 17, 100, 55},   // enlargement
      {120, 40, 37, 90},   // shrink one way, stretch the other
      {200, 3, 7, 1},      // strong reduction to a few samples
      {1, 1, 5, 4},        // a single pixel
  };
  for (const auto& c : cases) {
    const Image src = Pattern(c.w, c.h);
    // One thread here; the thread-count test below checks that other counts give the same bytes.
    auto out = Resize(src, c.ow, c.oh, 1);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(out->Width, c.ow);
    ASSERT_EQ(out->Height, c.oh);
    ASSERT_EQ(out->Pixels.size(), static_cast<size_t>(c.ow) * c.oh * 4);
    const auto ref = Reference(src, c.ow, c.oh);
    double worst = 0, total = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const double d = std::fabs(out->Pixels[i] - ref[i]);
      worst = std::max(worst, d);
      total += d;
    }
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh);
    // No sample may be off by more than one level, and the mean error must stay under 0.3 of a
    // level.
    EXPECT_LE(worst, 1.0);
    EXPECT_LT(total / ref.size(), 0.3);
  }
}

TEST(Resize, SameSizeIsAnExactCopyAndFlatStaysFlat) {
  const Image src = Pattern(33, 21);
  // At scale 1 every tap but the centre one sits a whole number of samples from the centre, where
  // Lanczos3 is zero, so the only non-zero weight is 1 << 14 and each byte must come back
  // unchanged.
  auto same = Resize(src, 33, 21, 2);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Pixels, src.Pixels);

  Image flat = Pattern(50, 40);
  for (size_t i = 0; i < flat.Pixels.size(); i += 4) {
    flat.Pixels[i] = 200;
    flat.Pixels[i + 1] = 7;
    flat.Pixels[i + 2] = 255;
  }
  // Includes enlargement, reduction, a single row and a single pixel; an exact weight sum must
  // reproduce 200, 7, 255, 255 everywhere.
  for (auto [w, h] : {std::pair{13, 9}, {50, 1}, {171, 97}, {1, 1}}) {
    auto out = Resize(flat, w, h, 3);
    ASSERT_TRUE(out);
    for (size_t i = 0; i < out->Pixels.size(); i += 4) {
      ASSERT_EQ(out->Pixels[i], 200);
      ASSERT_EQ(out->Pixels[i + 1], 7);
      ASSERT_EQ(out->Pixels[i + 2], 255);
      ASSERT_EQ(out->Pixels[i + 3], 255);
    }
  }
}

TEST(Resize, ResultDoesNotDependOnTheThreadCount) {
  const Image src = Pattern(331, 247, 7);
  for (auto [w, h] : {std::pair{170, 109}, {700, 530}, {331, 20}}) {
    auto one = Resize(src, w, h, 1);
    ASSERT_TRUE(one);
    // 0 means DefaultThreadCount(); 64 is more workers than Resize allows for these sizes, so the
    // band splitting is also exercised at its limit.
    for (int threads : {2, 3, 7, 16, 64, 0}) {
      auto many = Resize(src, w, h, threads);
      ASSERT_TRUE(many);
      EXPECT_TRUE(many->Pixels == one->Pixels) << w << "x" << h << " with " << threads << " threads";
    }
  }
}

TEST(Resize, RefusesSizesOutsideTheLimits) {
  const Image src = Pattern(8, 8);
  // Zero, negative and oversized dimensions must each be refused before any work is done.
  for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-1, 5}, {16385, 10}, {10, 16385}, {16384, 16384}}) {
    auto out = Resize(src, w, h);
    EXPECT_FALSE(out) << w << "x" << h;
  }
  Image broken = src;
  // One byte short of Width * Height * 4 trips the pixel-count check.
  broken.Pixels = PixelBuffer(src.Pixels.size() - 1);
  EXPECT_FALSE(Resize(broken, 4, 4));
  EXPECT_FALSE(Resize(Image{}, 4, 4));
}

}  // namespace
}  // namespace morvath::agent::cli::wallpaper
