#!/usr/bin/env bash
# Sets the machine up if needed, checks the include layers, then builds and
# tests both presets: host (native, sanitizers; fast) first, then windows
# (under Wine). Exits non-zero when any step fails; CTest's summary of the
# windows run comes last.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh || exit 1
. scripts/env.sh
morvath_fixed_layout "$ROOT/scripts/test.sh" "$@"

# Whatever happens, leave no wineserver of ours behind: it would also keep
# the caller's standard error open.
trap morvath_wineserver_release EXIT

# Parallelism: MORVATH_JOBS when set. Otherwise as many compile jobs as
# memory allows (morvath_build_jobs), and a test per core: a Wine test keeps
# a core busy, and more at once only makes the time-limited waits of the boot
# runs tighter.
build_jobs="$(morvath_build_jobs)"
test_jobs="${MORVATH_JOBS:-$(nproc)}"
status=0

run() {
  echo "== $*"
  "$@"
}

# Includes must point down the layers (README, "Layers").
if ! run python3 scripts/check-includes.py; then
  status=1
fi

# A failing test fails the run: nothing is run again. CTest starts the
# longest tests first (their COST, then the times of the last run).
if ! { run cmake --preset host &&
       run cmake --build --preset host -j"$build_jobs" &&
       run ctest --preset host -j"$test_jobs" --output-on-failure; }; then
  status=1
fi

if ! { run cmake --preset windows &&
       run cmake --build --preset windows -j"$build_jobs" &&
       run ctest --preset windows -j"$test_jobs" --output-on-failure; }; then
  status=1
fi

exit "$status"
