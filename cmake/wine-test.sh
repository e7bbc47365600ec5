#!/usr/bin/env bash
# CTest's emulator for the Windows test programs: wine-test.sh PROGRAM [ARGS...]
#
# Under Wine a program that crashes after starting a thread can exit with
# code 0, so the exit code alone proves nothing. GoogleTest creates the file
# named by TEST_PREMATURE_EXIT_FILE when it starts and deletes it when it ends
# normally: a file still there afterwards means the program died on the way.
set -u
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../scripts/env.sh"
morvath_fixed_layout "$(readlink -f "${BASH_SOURCE[0]}")" "$@"

program="$1"; shift

scratch="$(mktemp -d "${TMPDIR:-/tmp}/morvath-test.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
marker="$scratch/premature-exit"
TEST_PREMATURE_EXIT_FILE="$(morvath_winpath "$marker")"
export TEST_PREMATURE_EXIT_FILE

morvath_with_wine wine "$program" "$@"
rc=$?
if [ -e "$marker" ]; then
  echo "wine-test: $(basename "$program") ended before its tests finished (crash or early exit, exit code $rc)" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
