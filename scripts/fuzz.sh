#!/usr/bin/env bash
# Coverage-guided fuzzing of one reader with AFL++, under AddressSanitizer and
# UBSan (float-cast-overflow included):
#
#   scripts/fuzz.sh HARNESS [SECONDS]     # default: 600 seconds
#   scripts/fuzz.sh --list
#
# Harnesses (tests/fuzz/<name>_fuzz.cpp): config (configuration and user-data
# YAML), records (state and status records), text (text decoding), zip (ZIP
# reading), spcr (the SPCR table), keys (key parsing), json (JSON decoding),
# tasks (the launch engine's task inputs), state (the state file), userdata
# (user data: ZIP expansion, YAML and element forms), disk (drive layouts,
# the NVMe tool's output, WMI's partition associations, access lists), image
# (the wallpaper's JPEG pictures).
#
# AFL++'s GCC plugin (afl-g++-fast) refuses Debian's g++ 12, so the harnesses
# are built by plain g++ with -fsanitize-coverage=trace-pc and a small hook
# (tests/fuzz/afl_shim.c) that feeds AFL++'s shared-memory map; AFL++'s
# runtime and driver do the rest. Seeds: tests/fuzz/corpus/<name>/ and
# tests/fuzz/regressions/<name>/. Findings land in
# build/fuzz/findings/<name>/default/{crashes,hangs}/. A finding, once fixed,
# goes into tests/fuzz/regressions/<name>/, which CTest replays. The build
# uses MORVATH_FUZZ_JOBS (default 3) parallel jobs.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HARNESSES=(config records text zip spcr keys json tasks state userdata disk image)

usage() { echo "usage: $0 HARNESS [SECONDS] | --list (harnesses: ${HARNESSES[*]})" >&2; exit 2; }
[ $# -ge 1 ] || usage
if [ "$1" = --list ]; then printf '%s\n' "${HARNESSES[@]}"; exit 0; fi
harness="$1"
seconds="${2:-600}"
[[ " ${HARNESSES[*]} " == *" $harness "* ]] || usage
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

# The fuzzer is needed here only, not by the ordinary build.
if ! command -v afl-fuzz >/dev/null || [ ! -f /usr/lib/afl/afl-compiler-rt.o ]; then
  echo "fuzz: installing afl++" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 afl++ >&2
fi

# shellcheck source=env.sh
. "$ROOT/scripts/env.sh"
cd "$ROOT"
# Several harnesses may be fuzzed at once: one build at a time.
mkdir -p build
(
  flock 9
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${MORVATH_FUZZ_JOBS:-3}" --target "afl_$harness"
) 9>build/.fuzz-build.lock

target="$ROOT/build/fuzz/tests/fuzz/afl_$harness"
seeds="$(mktemp -d "${TMPDIR:-/tmp}/morvath-fuzz-seeds.XXXXXX")"
trap 'rm -rf "$seeds"' EXIT
for dir in "tests/fuzz/corpus/$harness" "tests/fuzz/regressions/$harness"; do
  [ -d "$dir" ] && cp "$dir"/* "$seeds"/ 2>/dev/null || true
done
# Seeds larger than AFL++'s 1 MB limit, or slow ones, are left to CTest.
find "$seeds" -type f -size +64k -delete
[ -n "$(ls -A "$seeds")" ] || echo seed >"$seeds/seed"

dict=()
case "$harness" in
  config | tasks) dict=(-x tests/fuzz/dict/config.dict) ;;
  userdata) dict=(-x tests/fuzz/dict/config.dict -x tests/fuzz/dict/userdata.dict) ;;
  json | records | state) dict=(-x tests/fuzz/dict/json.dict) ;;
esac

out="$ROOT/build/fuzz/findings/$harness"
mkdir -p "$out"
resume=(-i "$seeds")
# An earlier session of this harness is resumed.
[ -d "$out/default/queue" ] && resume=(-i -)

# The map size matches the hook's; sanitizer reports must abort so that
# AFL++ sees them; the other helpers on the machine keep their cores.
export AFL_MAP_SIZE=65536
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_NO_UI=1 AFL_QUIET=1
export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:symbolize=0"

afl-fuzz "${resume[@]}" -o "$out" "${dict[@]}" -m none -t 2000 -V "$seconds" -- "$target" || true

crashes=$(find "$out/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
hangs=$(find "$out/default/hangs" -type f -name 'id:*' 2>/dev/null | wc -l)
echo "fuzz: $harness: $crashes crashes, $hangs hangs in $out/default"
if [ "$crashes" -gt 0 ] || [ "$hangs" -gt 0 ]; then
  echo "fuzz: replay one with: $target FILE" >&2
  exit 1
fi
