// Lanczos-3 resampling of RGBA pictures: separable (rows, then columns),
// the filter widened by the reduction factor when shrinking, weights computed
// once per size pair in 14-bit fixed point, 8-bit samples with 32-bit
// accumulators and a 15-bit intermediate. Rows are shared out among worker
// threads; each output sample is computed the same way whichever thread
// computes it, so the result does not depend on the thread count.
#pragma once

#include "Agent/cli/wallpaper/image.h"
#include "Types/error.h"

namespace morvath::agent::cli::wallpaper {

// The half-width of the filter in input samples (before widening).
inline constexpr double kLanczosSupport = 3.0;

// The windowed sinc of three lobes: sinc(x) * sinc(x / 3) inside |x| < 3.
double Lanczos3(double x);

// The processor count, at least 1.
int DefaultThreadCount();

// `src` resized to exactly width x height (the aspect ratio is not kept),
// with `threads` workers (0: DefaultThreadCount()). Sizes outside the picture
// limits are refused.
Result<Image> Resize(const Image& src, int width, int height, int threads = 0);

}  // namespace morvath::agent::cli::wallpaper
