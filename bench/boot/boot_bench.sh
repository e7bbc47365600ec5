#!/usr/bin/env bash
# Not a test: times one whole fresh boot (tests/bootrun, scenario fresh_boot)
# against the same child processes started in the same order by cmd.exe, and
# the boot's peak resident memory against a trivial program's. With
# MORVATH_BOOT_BENCH_TASKS=N the configuration holds N more writeFile tasks in
# one stage (the engine's cost per task; bench/run.sh). Root needed.
# Usage: bench/boot/boot_bench.sh [BIN_DIR]   (default build/windows/bin)
set -euo pipefail
root="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../.."
build="$root/build/windows"
export MORVATH_BUILD_DIR="$build" MORVATH_BIN_DIR="${1:-$build/bin}" MORVATH_TESTDOUBLES_DIR="$build/testdoubles"
export MORVATH_BOOT_BENCH=1
exec "$root/cmake/script-test.sh" "$root/tests/bootrun/scenarios/fresh_boot.sh"
