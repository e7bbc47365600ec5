#!/usr/bin/env bash
# The logon shortcuts under Wine. Usage (through CTest): shortcuts_test.sh PROGRAM
# Makes a users folder with test profiles in the scratch folder (Wine reports
# a Unix symbolic link as a link, which Windows code cannot make under Wine),
# runs PROGRAM against it and then checks that nothing was written where the
# links lead.
set -uo pipefail
program="$1"
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
tmp="$MORVATH_TEST_TMPDIR"
startup="AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup"
users="$tmp/Users"

mkdir -p "$users/Alice/$startup" "$users/Default User/$startup" "$users/Bob" "$users/Zed/$startup"
: > "$users/desktop.ini"
# Elsewhere: what the links lead to.
mkdir -p "$tmp/elsewhere/Trent/$startup" "$tmp/elsewhere/EveStartup" "$users/Eve/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
ln -s "$tmp/elsewhere/Trent" "$users/Trent"
ln -s "$tmp/elsewhere/EveStartup" "$users/Eve/$startup"

export MORVATH_TEST_USERS_DIR="$(morvath_winpath "$users")"
"$MORVATH_SOURCE_DIR/cmake/wine-test.sh" "$program"
rc=$?

leaked="$(find "$tmp/elsewhere" -type f | head -5)"
if [ -n "$leaked" ]; then
  echo "FAIL: shortcuts written through links: $leaked"
  rc=1
fi
[ -f "$users/Default/$startup/setwallpaper.lnk" ] || { echo "FAIL: no shortcut in the default profile"; rc=1; }
exit "$rc"
