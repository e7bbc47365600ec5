#!/usr/bin/env bash
# Usage (through CTest): writefile_link_test.sh PROGRAM
# PROGRAM writes a file through the writeFile task at a path that is a
# symbolic link to a file elsewhere; the Linux side then reads both back. A
# process writing as the system account where users may write must replace a
# link that a user put there, never write or move what the link leads to.
set -uo pipefail
program="$1"
tmp="$MORVATH_TEST_TMPDIR"

mkdir -p "$tmp/folder" "$tmp/elsewhere"
printf 'protected\r\n' > "$tmp/elsewhere/target.txt"
ln -s "$tmp/elsewhere/target.txt" "$tmp/folder/settings.ini"

export MORVATH_TEST_LINK="$(morvath_winpath "$tmp/folder/settings.ini")"
"$MORVATH_SOURCE_DIR/cmake/wine-test.sh" "$program"
rc=$?

fail() { echo "FAIL: $*"; rc=1; }
[ "$(od -An -c "$tmp/elsewhere/target.txt" | tr -s ' ')" = " p r o t e c t e d \r \n" ] ||
  fail "the link's target changed or went: $(ls -la "$tmp/elsewhere")"
[ -L "$tmp/folder/settings.ini" ] && fail "the destination is still a link"
[ "$(cat "$tmp/folder/settings.ini" 2>&1)" = "endpoint=192.0.2.10" ] ||
  fail "the destination holds: $(cat "$tmp/folder/settings.ini" 2>&1)"
[ "$(ls -A "$tmp/folder")" = "settings.ini" ] || fail "left in the folder: $(ls -A "$tmp/folder")"
exit "$rc"
