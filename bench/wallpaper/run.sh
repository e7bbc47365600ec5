#!/usr/bin/env bash
# The wallpaper benchmark: our Lanczos-3 resize against ImageMagick's on the
# same pictures (quality and speed, at one thread and at every core), and the
# whole render (decode, scale, encode, decode, text, encode) of a 4K JPEG for a
# 1080p desktop. Installs ImageMagick (Debian package) when it is missing, and
# builds bench_wallpaper natively with optimisation in build/bench.
#
#   bench/wallpaper/run.sh [REPS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$ROOT/scripts/env.sh"
reps="${1:-7}"
cores="$(nproc)"

# Debian's own binary by its full name: another "convert" earlier on the
# search path (a wrapper, or another version) would measure something else.
magick=/usr/bin/convert-im6.q16
if [ "$(dpkg-query -W -f='${db:Status-Status}' imagemagick 2>/dev/null)" != installed ] || [ ! -x "$magick" ]; then
  echo "installing imagemagick" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 imagemagick >/dev/null
fi

build="$ROOT/build/bench"
cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" --target bench_wallpaper -j3 >/dev/null
bench="$build/bench/wallpaper/bench_wallpaper"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Median wall-clock milliseconds of a command run REPS times.
median_ms() {
  local i t0 t1 times=()
  for ((i = 0; i < reps; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] / 1000 }'
}

# ImageMagick's resize alone: a run from its own memory-mapped format to
# nowhere, less the same run without the resize.
magick_ms() {  # in.mpc W H threads
  local with without
  with=$(MAGICK_THREAD_LIMIT=$4 median_ms "$magick" "$1" -filter Lanczos -resize "$2x$3!" null:)
  without=$(MAGICK_THREAD_LIMIT=$4 median_ms "$magick" "$1" null:)
  awk -v a="$with" -v b="$without" 'BEGIN { printf "%.2f", (a > b ? a - b : 0) }'
}

echo "ImageMagick: $("$magick" -version | head -1)"
echo "cores: $cores, repetitions: $reps (medians)"
for spec in 3840x2160:1920x1080 1920x1200:1024x768 1920x1080:3840x2160; do
  src="${spec%%:*}" dst="${spec#*:}"
  sw="${src%x*}" sh="${src#*x}" dw="${dst%x*}" dh="${dst#*x}"
  echo
  echo "== $src -> $dst"
  "$bench" make "$sw" "$sh" "$work/in.ppm"
  "$magick" "$work/in.ppm" "$work/in.mpc"
  "$magick" "$work/in.ppm" -filter Lanczos -resize "${dw}x${dh}!" -depth 8 "$work/magick.ppm"
  "$bench" compare "$work/in.ppm" "$dw" "$dh" "$work/magick.ppm"
  for threads in 1 "$cores"; do
    ours=$("$bench" time "$work/in.ppm" "$dw" "$dh" "$threads" "$reps")
    theirs=$(magick_ms "$work/in.mpc" "$dw" "$dh" "$threads")
    awk -v o="$ours" -v m="$theirs" -v t="$threads" \
      'BEGIN { printf "threads %2d: ours %8.2f ms, ImageMagick %8.2f ms, ImageMagick/ours %.2f\n", t, o, m, (o > 0 ? m / o : 0) }'
  done
done

echo
echo "== whole render: 3840x2160 JPEG for a 1920x1080 desktop (decode, scale, encode, decode, text, encode)"
"$bench" make 3840 2160 "$work/4k.ppm"
"$bench" jpeg "$work/4k.ppm" "$work/4k.jpg"
for threads in 1 "$cores"; do
  printf 'threads %2d: %s ms\n' "$threads" "$("$bench" render "$work/4k.jpg" 1920 1080 "$threads" "$reps")"
done
