#!/usr/bin/env bash
# Runs one black-box test script for CTest (see morvath_add_script_test):
# script-test.sh SCRIPT [ARGS...]. CTest passes MORVATH_BUILD_DIR,
# MORVATH_BIN_DIR and MORVATH_TESTDOUBLES_DIR.
set -u
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../scripts/env.sh"
morvath_fixed_layout "$(readlink -f "${BASH_SOURCE[0]}")" "$@"

script="$1"; shift
: "${MORVATH_BUILD_DIR:?run through ctest}"
export MORVATH_SOURCE_DIR="$MORVATH_ROOT"
MORVATH_TEST_TMPDIR="$(mktemp -d "${TMPDIR:-/tmp}/morvath-script.XXXXXX")"
export MORVATH_TEST_TMPDIR
trap 'rm -rf "$MORVATH_TEST_TMPDIR"' EXIT
for var in MORVATH_BUILD_DIR MORVATH_BIN_DIR MORVATH_TESTDOUBLES_DIR MORVATH_SOURCE_DIR MORVATH_TEST_TMPDIR; do
  export "${var}_WIN=$(morvath_winpath "${!var}")"
done

case "$script" in
  *.py) morvath_with_wine python3 "$script" "$@" ;;
  *.sh) morvath_with_wine bash "$script" "$@" ;;
  *) morvath_with_wine "$script" "$@" ;;
esac
