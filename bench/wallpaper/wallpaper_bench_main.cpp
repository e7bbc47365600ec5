// The wallpaper's picture work measured: the Lanczos-3 resize against
// ImageMagick's (driven by run.sh, which owns the ImageMagick side), and the
// whole render of RenderWallpaper.
//
//   bench_wallpaper make W H OUT.ppm          a synthetic photo-like picture
//   bench_wallpaper jpeg IN.ppm OUT.jpg       the same as a JPEG (quality 90)
//   bench_wallpaper compare IN.ppm W H REF.ppm
//                     our resize of IN to W x H against REF (ImageMagick's):
//                     mean and largest absolute difference per channel
//   bench_wallpaper time IN.ppm W H THREADS REPS
//                     our resize, median milliseconds of REPS runs
//   bench_wallpaper render IN.jpg W H THREADS REPS
//                     RenderWallpaper on a desktop of W x H (files in memory),
//                     median milliseconds of REPS runs
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Agent/cli/wallpaper/image.h"
#include "Agent/cli/wallpaper/render.h"
#include "Agent/cli/wallpaper/resample.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/test_font.h"

namespace {

using namespace morvath;
using namespace morvath::agent::cli::wallpaper;
using Stopwatch = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_wallpaper: %s\n", message.c_str());
  std::exit(1);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) Die("cannot write " + path);
}

// Binary PPM (P6, maxval 255), the lossless exchange with ImageMagick.
Image ReadPpm(const std::string& path) {
  const std::string bytes = ReadAll(path);
  size_t pos = 0;
  auto token = [&]() {
    while (pos < bytes.size()) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (std::isspace(static_cast<unsigned char>(bytes[pos]))) {
        ++pos;
      } else {
        break;
      }
    }
    const size_t start = pos;
    while (pos < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
    return bytes.substr(start, pos - start);
  };
  if (token() != "P6") Die(path + " is not a binary PPM");
  const int w = std::atoi(token().c_str()), h = std::atoi(token().c_str());
  if (token() != "255") Die(path + ": only 8-bit PPM is read");
  ++pos;
  if (bytes.size() - pos < static_cast<size_t>(w) * h * 3) Die(path + " is cut short");
  Image img;
  img.Width = w;
  img.Height = h;
  img.Pixels = PixelBuffer(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    for (int c = 0; c < 3; ++c) img.Pixels[i * 4 + c] = static_cast<uint8_t>(bytes[pos + i * 3 + c]);
    img.Pixels[i * 4 + 3] = 255;
  }
  return img;
}

void WritePpm(const std::string& path, const Image& img) {
  std::string out = "P6\n" + std::to_string(img.Width) + " " + std::to_string(img.Height) + "\n255\n";
  for (size_t i = 0; i < img.Pixels.size(); i += 4) out.append(reinterpret_cast<const char*>(&img.Pixels[i]), 3);
  WriteAll(path, out);
}

// Smooth gradients, a few hard edges, fine stripes and some noise: what a
// wallpaper photo has, and what shows a resampler's faults.
Image Synthetic(int w, int h) {
  Image img;
  img.Width = w;
  img.Height = h;
  img.Pixels = PixelBuffer(static_cast<size_t>(w) * h * 4);
  uint32_t state = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      const double noise = static_cast<double>(state >> 24) / 255.0 - 0.5;
      double r = 40 + 180 * u + 12 * noise;
      double g = 60 + 150 * v * (1 - u) + 12 * noise;
      double b = 90 + 120 * std::sin(6 * u + 3 * v) * 0.5 + 60 + 12 * noise;
      const double dx = u - 0.7, dy = v - 0.4;
      if (dx * dx + dy * dy < 0.02) r = g = b = 240;  // a bright disc: hard round edge
      if (x > w / 10 && x < w / 4 && ((x / 2) % 2) && y > h / 2) g = 20;  // fine stripes
      if (y > h * 3 / 4 && x < w / 2) r = g = b = 10;                    // a dark block
      uint8_t* p = img.Row(y) + x * 4;
      p[0] = static_cast<uint8_t>(std::clamp(r, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(b, 0.0, 255.0));
      p[3] = 255;
    }
  return img;
}

template <class Fn>
double MedianMs(int reps, Fn&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Stopwatch::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Stopwatch::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

Image ResizeOrDie(const Image& src, int w, int h, int threads) {
  auto out = Resize(src, w, h, threads);
  if (!out) Die(out.error().Message());
  return std::move(*out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto need = [&](size_t n) {
    if (a.size() != n) Die("wrong number of arguments; see the comment at the top of the source");
  };
  if (a.empty()) need(1);
  const std::string& op = a[0];
  if (op == "make") {
    need(4);
    WritePpm(a[3], Synthetic(std::atoi(a[1].c_str()), std::atoi(a[2].c_str())));
  } else if (op == "jpeg") {
    need(3);
    auto jpeg = EncodeJpeg(ReadPpm(a[1]), 90);
    if (!jpeg) Die(jpeg.error().Message());
    WriteAll(a[2], *jpeg);
  } else if (op == "compare") {
    need(5);
    const Image ours = ResizeOrDie(ReadPpm(a[1]), std::atoi(a[2].c_str()), std::atoi(a[3].c_str()), 0);
    const Image ref = ReadPpm(a[4]);
    if (ref.Width != ours.Width || ref.Height != ours.Height) Die("the reference has another size");
    double sum[3] = {0, 0, 0};
    int worst[3] = {0, 0, 0};
    for (size_t i = 0; i < ours.Pixels.size(); i += 4)
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(ours.Pixels[i + c] - ref.Pixels[i + c]);
        sum[c] += d;
        worst[c] = std::max(worst[c], d);
      }
    const double n = static_cast<double>(ours.Pixels.size() / 4);
    std::printf("mean |ours - ImageMagick| per channel: R %.3f G %.3f B %.3f (largest %d %d %d)\n", sum[0] / n,
                sum[1] / n, sum[2] / n, worst[0], worst[1], worst[2]);
  } else if (op == "time") {
    need(6);
    const Image src = ReadPpm(a[1]);
    const int w = std::atoi(a[2].c_str()), h = std::atoi(a[3].c_str()), threads = std::atoi(a[4].c_str());
    ResizeOrDie(src, w, h, threads);  // warm
    std::printf("%.2f\n", MedianMs(std::atoi(a[5].c_str()), [&] { ResizeOrDie(src, w, h, threads); }));
  } else if (op == "render") {
    need(6);
    const std::string jpeg = ReadAll(a[1]);
    const int w = std::atoi(a[2].c_str()), h = std::atoi(a[3].c_str()), threads = std::atoi(a[4].c_str());
    const std::vector<std::string> lines = {
        "Hostname: TALVERN-1",          "Instance ID: i-0123456789",       "Private IPv4 address: 192.0.2.10",
        "Public IPv4 address: ",        "Instance size: m.large",          "Availability Zone: zone-1a",
        "Architecture: AMD64",          "OS: Windows Server 2022 Datacenter", "Name: web-1"};
    testing::FakeUtil f;
    f.desktop->resolution = {w, h};
    f.file->AddFile("C:\\Windows\\Fonts\\micross.ttf", testing::TestFontBytes());
    const std::string path = "C:\\Users\\ann\\AppData\\Local\\QarnWallpaper_Info.jpg";
    auto once = [&] {
      f.file->AddFile(path, jpeg);
      if (auto s = RenderWallpaper(f.util, lines, path, "C:\\Windows\\Fonts\\micross.ttf", threads); !s)
        Die(s.error().Message());
    };
    once();
    std::printf("%.2f\n", MedianMs(std::atoi(a[5].c_str()), once));
  } else {
    Die("unknown operation " + op);
  }
  return 0;
}
