#!/usr/bin/env bash
# Runs PROGRAM under Wine with a limit of 64 KiB on the size of every file it
# writes (a write beyond it fails with "file too large" instead of stopping
# the process). Only the test program gets the limit: the wineserver, which
# writes the prefix's registry, runs already (made sure of here, before the
# limit is set).
# Usage (through CTest): full_disk_test.sh PROGRAM
set -euo pipefail
program="$1"

morvath_wineserver_start
limit_kib=64
export MORVATH_FILE_SIZE_LIMIT=$((limit_kib * 1024))
trap '' XFSZ
ulimit -f "$limit_kib"
exec "$MORVATH_SOURCE_DIR/cmake/wine-test.sh" "$program"
