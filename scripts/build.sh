#!/usr/bin/env bash
# Sets the machine up if needed (scripts/setup.sh) and builds what a user
# runs, without the tests: the three Windows programs (build/windows/bin/
# Morvath.exe, MorvathService.exe, Tessmar.exe) and the boot harness that
# scripts/boot.sh runs (MorvathHarness.exe with its stand-ins), then shows
# `Morvath.exe version` under Wine. MORVATH_JOBS sets the compile jobs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
. scripts/env.sh
morvath_fixed_layout "$ROOT/scripts/build.sh" "$@"

cmake --preset windows
cmake --build --preset windows -j"$(morvath_build_jobs)" --target Morvath MorvathService Tessmar boot_harness

trap morvath_wineserver_release EXIT
morvath_with_wine wine build/windows/bin/Morvath.exe version
echo
