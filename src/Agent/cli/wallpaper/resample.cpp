#include "Agent/cli/wallpaper/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

#include "Types/format.h"

#if !defined(__SSE2__)
#error "the resampler is written for SSE2 (every x86-64 processor has it)"
#endif
#include <emmintrin.h>

namespace morvath::agent::cli::wallpaper {
namespace {

// Weights sum to 1 << kWeightBits exactly, so a flat area stays flat.
constexpr int kWeightBits = 14;
// Fraction bits kept between the two passes (255 << 7 still fits in int16).
constexpr int kExtraBits = 7;
constexpr int kMaxThreads = 64;
// Fewer rows than this per worker cost more to hand out than they save.
constexpr int kMinRowsPerThread = 16;

// Which input samples make one output sample along an axis, and how much.
// Every tap count is even (a zero weight pads an odd one), so the kernels
// take taps in pairs; a pair's two 16-bit weights read as one 32-bit word are
// exactly what _mm_madd_epi16 wants.
struct Axis {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<size_t> offset;
  std::vector<int16_t> weights;
};

Axis ComputeAxis(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = kLanczosSupport * stretch;
  Axis axis;
  axis.first.reserve(out);
  axis.count.reserve(out);
  axis.offset.reserve(out);
  std::vector<double> w;
  std::vector<int> q;
  for (int i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::floor(center - support + 0.5)));
    int hi = std::min(in, static_cast<int>(std::floor(center + support + 0.5)));
    if (hi <= lo) {
      lo = std::clamp(static_cast<int>(center), 0, in - 1);
      hi = lo + 1;
    }
    const int n = hi - lo;
    w.assign(n, 0.0);
    double sum = 0;
    for (int k = 0; k < n; ++k) {
      w[k] = Lanczos3((lo + k + 0.5 - center) / stretch);
      sum += w[k];
    }
    q.assign(n, 0);
    if (sum > 0) {
      int total = 0, peak = 0;
      for (int k = 0; k < n; ++k) {
        q[k] = static_cast<int>(std::lround(w[k] / sum * (1 << kWeightBits)));
        total += q[k];
        if (q[k] > q[peak]) peak = k;
      }
      q[peak] += (1 << kWeightBits) - total;
    } else {
      q[std::clamp(static_cast<int>(center) - lo, 0, n - 1)] = 1 << kWeightBits;
    }
    int from = 0, to = n;
    while (to - from > 1 && q[from] == 0) ++from;
    while (to - from > 1 && q[to - 1] == 0) --to;
    axis.first.push_back(lo + from);
    axis.offset.push_back(axis.weights.size());
    for (int k = from; k < to; ++k) axis.weights.push_back(static_cast<int16_t>(q[k]));
    if ((to - from) % 2) axis.weights.push_back(0);
    axis.count.push_back((to - from + 1) & ~1);
  }
  return axis;
}

__m128i WeightPair(const int16_t* w) {
  int32_t pair;
  std::memcpy(&pair, w, sizeof pair);
  return _mm_set1_epi32(pair);
}

// One input row to one intermediate row: 15-bit samples (8 bits and
// kExtraBits of fraction), clamped to the 8-bit range as an 8-bit pipeline
// would. `wide` holds (in + 1) pixels of 16-bit scratch.
void HorizontalRow(const uint8_t* src, int in, const Axis& axis, int16_t* dst, int16_t* wide) {
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 4 <= in; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + x * 4), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + x * 4 + 8), _mm_unpackhi_epi8(v, zero));
  }
  for (; x < in; ++x)
    for (int c = 0; c < 4; ++c) wide[x * 4 + c] = src[x * 4 + c];
  // The pixel that a padding tap (weight 0) reads.
  std::memset(wide + in * 4, 0, 4 * sizeof(int16_t));

  const __m128i round = _mm_set1_epi32(1 << (kWeightBits - kExtraBits - 1));
  const __m128i top = _mm_set1_epi16(255 << kExtraBits);
  const int out = static_cast<int>(axis.first.size());
  for (int o = 0; o < out; ++o) {
    const int16_t* p = wide + static_cast<size_t>(axis.first[o]) * 4;
    const int16_t* w = axis.weights.data() + axis.offset[o];
    __m128i acc = round;
    for (int k = 0; k < axis.count[o]; k += 2) {
      // Pixels k and k+1 as r0 r1 g0 g1 b0 b1 a0 a1: one multiply-add per pair.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 4));
      const __m128i pairs = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, WeightPair(w + k)));
    }
    acc = _mm_srai_epi32(acc, kWeightBits - kExtraBits);
    __m128i s = _mm_packs_epi32(acc, acc);
    s = _mm_min_epi16(_mm_max_epi16(s, zero), top);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + o * 4), s);
  }
}

// Intermediate rows (one per tap, count even) to one output row of `len`
// bytes. The tail that does not fill a vector is computed the same way one
// sample at a time; integer sums do not depend on their order.
void VerticalRow(const int16_t* const* rows, const int16_t* w, int count, size_t len, uint8_t* dst) {
  constexpr int kShift = kWeightBits + kExtraBits;
  const __m128i round = _mm_set1_epi32(1 << (kShift - 1));
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    __m128i lo = round, hi = round;
    for (int k = 0; k < count; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i));
      const __m128i pair = WeightPair(w + k);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), pair));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), pair));
    }
    const __m128i s = _mm_packs_epi32(_mm_srai_epi32(lo, kShift), _mm_srai_epi32(hi, kShift));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(s, s));
  }
  for (; i < len; ++i) {
    int32_t acc = 1 << (kShift - 1);
    for (int k = 0; k < count; ++k) acc += static_cast<int32_t>(rows[k][i]) * w[k];
    dst[i] = static_cast<uint8_t>(std::clamp(acc >> kShift, 0, 255));
  }
}

// The intermediate rows a worker holds: input row r in slot r % slots. No tap
// window has more distinct rows than there are slots, so making one row of a
// window never evicts another row of the same window.
struct RowWindow {
  std::vector<int16_t> rows;
  std::vector<int> held;  // the input row in each slot, -1 for none
  std::vector<int16_t> wide;
  std::vector<const int16_t*> pointers;
  size_t stride = 0;

  void Allocate(int slots, size_t rowStride, int inWidth, int taps) {
    stride = rowStride;
    rows.resize(stride * slots);
    held.assign(slots, -1);
    wide.resize((static_cast<size_t>(inWidth) + 1) * 4 + 8);
    pointers.resize(taps);
  }

  template <class Make>
  const int16_t* Row(int r, Make&& make) {
    const size_t slot = static_cast<size_t>(r) % held.size();
    int16_t* row = rows.data() + stride * slot;
    if (held[slot] != r) {
      make(row);
      held[slot] = r;
    }
    return row;
  }
};

// Runs fn(begin, end) over [0, rows) in contiguous ranges, one per worker, the
// calling thread taking the first. A worker that cannot be started leaves its
// range to the calling thread. Every worker is joined before this returns.
void ForRowRanges(int rows, int threads, const std::function<void(int worker, int begin, int end)>& fn) {
  const int n = std::max(1, std::min(threads, rows / kMinRowsPerThread));
  std::vector<std::jthread> workers;
  std::vector<int> inline_;
  for (int t = 1; t < n; ++t) {
    const int begin = static_cast<int>(static_cast<int64_t>(rows) * t / n);
    const int end = static_cast<int>(static_cast<int64_t>(rows) * (t + 1) / n);
    try {
      workers.emplace_back(fn, t, begin, end);
    } catch (const std::system_error&) {
      inline_.push_back(t);
    }
  }
  fn(0, 0, static_cast<int>(static_cast<int64_t>(rows) / n));
  for (int t : inline_) {
    const int begin = static_cast<int>(static_cast<int64_t>(rows) * t / n);
    fn(t, begin, static_cast<int>(static_cast<int64_t>(rows) * (t + 1) / n));
  }
}

}  // namespace

double Lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= kLanczosSupport) return 0.0;
  const double px = std::numbers::pi * x;
  const double pxs = px / kLanczosSupport;
  return std::sin(px) / px * (std::sin(pxs) / pxs);
}

int DefaultThreadCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(n), 1, kMaxThreads);
}

Result<Image> Resize(const Image& src, int width, int height, int threads) {
  if (auto s = CheckPictureSize(src.Width, src.Height); !s) return Fail(s.error());
  if (src.Pixels.size() != static_cast<size_t>(src.Width) * src.Height * 4)
    return Fail(Error("the picture's pixels do not match its size"));
  if (auto s = CheckPictureSize(width, height); !s) return Fail(s.error());
  if (threads <= 0) threads = DefaultThreadCount();
  threads = std::min(threads, kMaxThreads);

  const int inW = src.Width, inH = src.Height;
  const size_t stride = static_cast<size_t>(width) * 4;
  Image out;
  Axis ax, ay;
  std::vector<RowWindow> windows;
  try {
    ax = ComputeAxis(inW, width);
    ay = ComputeAxis(inH, height);
    const int taps = *std::max_element(ay.count.begin(), ay.count.end());
    const int slots = std::min(taps + 2, inH);
    // Together the windows never hold more than one intermediate picture.
    threads = std::max(1, std::min(threads, inH / slots));
    windows.resize(threads);
    for (RowWindow& w : windows) w.Allocate(slots, stride, inW, taps);
    out.Pixels = PixelBuffer(stride * height);
  } catch (const std::bad_alloc&) {
    return Fail(Errorf("not enough memory to resize a picture of %d x %d pixels to %d x %d", inW, inH, width, height));
  }
  out.Width = width;
  out.Height = height;

  // Each worker makes the output rows of its band from the intermediate rows
  // that their taps reach, keeping the last few in its window: consecutive
  // output rows share most of them.
  ForRowRanges(height, threads, [&](int worker, int begin, int end) {
    RowWindow& window = windows[worker];
    for (int y = begin; y < end; ++y) {
      const int count = ay.count[y];
      for (int k = 0; k < count; ++k) {
        // A padding tap (weight 0) may point one row past the end.
        const int r = std::min(ay.first[y] + k, inH - 1);
        window.pointers[k] =
            window.Row(r, [&](int16_t* row) { HorizontalRow(src.Row(r), inW, ax, row, window.wide.data()); });
      }
      VerticalRow(window.pointers.data(), ay.weights.data() + ay.offset[y], count, stride, out.Row(y));
    }
  });
  return out;
}

}  // namespace morvath::agent::cli::wallpaper
