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

# Whatever happens, leave no wineserver of ours behind: it would also keep
# the caller's standard error open.
trap morvath_wineserver_release EXIT

jobs="$(nproc)"
status=0

run() {
  echo "== $*"
  "$@"
}

# Includes must point down the layers (README, "Layers").
if ! run python3 scripts/check-includes.py; then
  status=1
fi

if ! { run cmake --preset host &&
       run cmake --build --preset host &&
       run ctest --preset host -j"$jobs"; }; then
  status=1
fi

# Under Wine, on a loaded machine, a test program now and then ends with a
# failing exit code after all its tests passed (seen once in several full
# runs): a failed test runs once more, and its first failure stays in the
# output. A test that fails twice fails the run.
if ! { run cmake --preset windows &&
       run cmake --build --preset windows &&
       run ctest --preset windows -j"$jobs" --output-on-failure --repeat until-pass:2; }; then
  status=1
fi

exit "$status"
