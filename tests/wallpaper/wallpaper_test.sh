#!/usr/bin/env bash
# The wallpaper command under Wine. Usage (through CTest): wallpaper_test.sh PROGRAM
#  1. Installs the test font (DejaVu Sans) at the font path of the prefix,
#     C:\Windows\Fonts\micross.ttf, where Windows keeps its own.
#  2. Runs PROGRAM (the in-process tests with the production parts) against
#     the fake metadata server on an ephemeral loopback port.
#  3. Runs Morvath.exe wallpaper black-box with pictures made here. These
#     runs name no instance attribute and no tag, so the program asks the
#     metadata service nothing.
# The user's wallpaper setting is put back afterwards.
set -uo pipefail
program="$1"
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
py="$(command -v /usr/bin/python3 || command -v python3)"
exe="$MORVATH_BIN_DIR/Morvath.exe"
fixture="$MORVATH_TESTDOUBLES_DIR/wallpaper_fixture.exe"
tmp="$MORVATH_TEST_TMPDIR"
fail=0
check() { morvath_check "$@"; }  # name, condition result

font_src=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[ -r "$font_src" ] || { echo "missing $font_src (Debian package fonts-dejavu-core)" >&2; exit 1; }
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
if ! cmp -s "$font_src" "$fonts/micross.ttf"; then
  # Whole or not at all: another test run may read it meanwhile.
  cp "$font_src" "$fonts/.micross.ttf.$$" && mv -f "$fonts/.micross.ttf.$$" "$fonts/micross.ttf"
fi

desktop_key='HKCU\Control Panel\Desktop'
wallpaper_setting() {
  wine reg query "$desktop_key" /v Wallpaper 2>/dev/null | tr -d '\r' |
    awk '$1 == "Wallpaper" { sub(/^[ \t]*Wallpaper[ \t]+REG_SZ[ \t]*/, ""); print; exit }'
}
previous="$(wallpaper_setting)"
server=""
cleanup() {
  wine reg add "$desktop_key" /v Wallpaper /t REG_SZ /d "$previous" /f >/dev/null 2>&1
  morvath_kill_child "$server"
}
trap cleanup EXIT

# ------------------------------------------------- in-process, real parts
server_out="$tmp/server.out"
"$py" "$MORVATH_SOURCE_DIR/tests/imds/fake_imds_server.py" --host 127.0.0.1 --lifetime 600 >"$server_out" \
  2>"$tmp/server.err" &
server=$!
morvath_await_ready "$server" "$server_out" "$tmp/server.err" || exit 1
MORVATH_IMDS_TEST_PORT="$(awk '$1 == "PORT" {print $2}' "$server_out")" \
  "$MORVATH_SOURCE_DIR/cmake/wine-test.sh" "$program"
check "in-process tests with the production parts" $?

# ------------------------------------------------------------- black box
run() {  # stdout, stderr and exit code of one run of Morvath.exe
  wine "$exe" "$@" >"$tmp/stdout" 2>"$tmp/stderr"
  rc=$?
  out="$(cat "$tmp/stdout")"
  err="$(cat "$tmp/stderr")"
}
winpath() { morvath_winpath "$1"; }

grep -aq 'PerMonitorV2' "$exe"
check "Morvath.exe declares per-monitor DPI awareness in its manifest" $?

wine "$fixture" 1280 800 "$(winpath "$tmp/sky.jpg")" && [ -s "$tmp/sky.jpg" ]
check "a JPEG fixture is made" $?

profile="$(wine cmd /c 'echo %USERPROFILE%' 2>/dev/null | tr -d '\r')"
rendered_win="$profile\\AppData\\Local\\QarnWallpaper_Info.jpg"
rendered="$(winepath -u "$rendered_win" 2>/dev/null)"
base="$(winepath -u "$profile\\AppData\\Local\\QarnWallpaper.jpg" 2>/dev/null)"
rm -f "$rendered" "$base"

run wallpaper --path="$(winpath "$tmp/sky.jpg")"
check "a picture and no facts: exit 0 (got $rc; $(cat "$tmp/stderr"))" "$rc"
grep -q 'Success: Completed wallpaper configuration.' "$tmp/stdout"
check "success is reported" $?
cmp -s "$tmp/sky.jpg" "$base"
check "the base copy is the chosen picture" $?
[ "$(head -c 2 "$rendered" | od -An -tx1 | tr -d ' ')" = "ffd8" ]
check "the rendered picture is a JPEG" $?
[ "$(wallpaper_setting)" = "$rendered_win" ]
status=$?; check "the rendered picture is the wallpaper (got '$(wallpaper_setting)')" "$status"
agent_log="$WINEPREFIX/drive_c/ProgramData/Talvern/Morvath/log/agent.log"
grep -qF "Configure wallpaper. Path: $(winpath "$tmp/sky.jpg")" "$agent_log" 2>/dev/null
check "the run is in agent.log" $?

wine reg add "$desktop_key" /v Wallpaper /t REG_SZ /d "" /f >/dev/null 2>&1
run wallpaper --path="$(winpath "$tmp/sky.jpg")" --all-tags --allowed-tags=WyJOYW1lIl0=
[ "$rc" -eq 1 ]
check "both tag flags: exit 1 (got $rc)" $?
grep -q "Input contains more than one instance tag flag. Only one instance tag flag is allowed, 'all-tags' or 'allowed-tags'." \
  "$tmp/stderr"
check "both tag flags: the message on standard error" $?
[ -z "$(wallpaper_setting)" ]
check "both tag flags: the wallpaper is not touched" $?

run wallpaper -p "$(winpath "$tmp/sky.jpg")" --allowed-tags='not base64'
[ "$rc" -eq 1 ] && grep -q "Base 64 value for allowed-tags isn't valid: " "$tmp/stderr"
check "allowed tags that are not Base64: exit 1 with the message (got $rc)" $?

run wallpaper --path="$(winpath "$tmp/none.jpg")"
[ "$rc" -eq 1 ] && grep -q "Wallpaper path isn't valid. Unable to set wallpaper: " "$tmp/stderr"
check "a missing picture: exit 1 with the message (got $rc)" $?

printf '\211PNG\r\n\032\n\0\0\0\rIHDR' >"$tmp/sky.png"
run wallpaper --path="$(winpath "$tmp/sky.png")"
[ "$rc" -eq 1 ] && grep -q "Failed to set wallpaper: Failed to render the wallpaper: " "$tmp/stderr"
check "a PNG picture: exit 1, not rendered (got $rc)" $?
[ -z "$(wallpaper_setting)" ]
check "a PNG picture: the wallpaper is not touched" $?

run wallpaper a b c d
[ "$rc" -eq 1 ]
check "more than three arguments: exit 1 (got $rc)" $?

exit $fail
