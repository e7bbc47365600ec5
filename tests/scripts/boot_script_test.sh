#!/usr/bin/env bash
# scripts/boot.sh as a user calls it. A wrong argument gets the usage line
# and exit code 2 before anything runs. A boot of a configuration and user
# data of the user's own, kept with --keep, leaves a prefix in which the
# installed agent's `status` and `collect-logs` read that boot, as the README
# shows (the boot itself needs root for its network namespace). Relative
# paths are the caller's: boot.sh is called from the test's own folder, which
# is not the checkout.
set -u
tmp="$MORVATH_TEST_TMPDIR"
cd "$tmp" || exit 1
boot="$MORVATH_SOURCE_DIR/scripts/boot.sh"
usage="usage: scripts/boot.sh [--config FILE] [--user-data FILE] [--keep DIR]"
fail=0
check() { morvath_check "$@"; }
run() {  # one call of boot.sh: out, err, rc
  MORVATH_BOOT_NO_BUILD=1 bash "$boot" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  rc=$?
  out="$(cat "$tmp/out")"
  err="$(cat "$tmp/err")"
}

printf 'version: "1.0"\n' >"$tmp/config.yml"
mkdir -p "$tmp/full"
: >"$tmp/full/something"
# The relative rows: "full" and "config.yml" are in the caller's folder,
# "README.md" and "scripts" only in the checkout.
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086 # the arguments are words
  run $args
  [ "$rc" -eq 2 ] && [ -z "$out" ] && case "$err" in *"scripts/boot.sh: $message"*"$usage"*) true ;; *) false ;; esac
  check "boot.sh $args: exit code 2, the fault and the usage" $?
done <<EOT
--bogus|unknown argument '--bogus'
extra|unknown argument 'extra'
--config|--config needs a value
--config=|--config needs a value
--user-data $tmp/missing.txt|--user-data: cannot read the file '$tmp/missing.txt'
--config $tmp|--config: cannot read the file '$tmp'
--keep $tmp/full|--keep: '$tmp/full' exists and is not an empty folder
--keep $tmp/config.yml|--keep: '$tmp/config.yml' exists and is not an empty folder
--keep full --bogus|--keep: 'full' exists and is not an empty folder
--config README.md --bogus|--config: cannot read the file 'README.md'
--user-data README.md --bogus|--user-data: cannot read the file 'README.md'
--config config.yml --user-data=config.yml --bogus|unknown argument '--bogus'
--keep scripts --bogus|unknown argument '--bogus'
EOT
run --help
[ "$rc" -eq 0 ] && [ "$out" = "$usage" ]
check "boot.sh --help: the usage, exit code 0" $?

if [ "$(id -u)" != 0 ]; then
  [ "$fail" = 0 ] || exit 1
  echo "SKIPPED: the boot itself needs root for its network namespace"
  exit 77
fi

# ------------------------------------------------------------ a kept boot
kept="$tmp/kept"
cat >"$tmp/config.yml" <<'EOT'
version: "1.0"
config:
  - stage: postReady
    tasks:
      - task: executeScript
        inputs:
          - frequency: once
            type: batch
            runAs: localSystem
            content: |-
              mkdir C:\ProgramData\Talvern\try 2>nul
              echo script>> C:\ProgramData\Talvern\try\ran.txt
              exit /b 0
EOT
printf 'version: "1.1"\ntasks:\n  - task: writeFile\n    inputs:\n      - frequency: once\n        destination: C:\\ProgramData\\Talvern\\try\\written.txt\n        content: from user data\n' \
  >"$tmp/user-data.yml"
cleanup() {
  [ -d "$kept" ] && WINEPREFIX="$kept" timeout 60 wineserver -k </dev/null >/dev/null 2>&1
  rm -rf "$kept"
}
trap cleanup EXIT
run --config config.yml --user-data user-data.yml --keep kept
case "$rc:$out" in
  77:*) echo "SKIPPED: the boot was skipped: $out"; exit 77 ;;
esac
check "the boot ends as the agent's run did: exit code 0" "$rc"
case "$out" in *"Message: Windows is Ready to use"*"The booted prefix is kept in $kept"*) true ;; *) false ;; esac
check "the boot shows its console and where the prefix is kept" $?
try="$kept/drive_c/ProgramData/Talvern/try"
[ "$(tr -d '\r' <"$try/ran.txt" 2>/dev/null)" = script ] && [ "$(cat "$try/written.txt" 2>/dev/null)" = "from user data" ]
check "the configuration's script and the user data's file ran in the kept prefix" $?
grep -q "Message: Windows is Ready to use" "$kept/boot-console.txt" 2>/dev/null
check "the console is kept beside the prefix" $?

# The README's reading of the kept prefix.
agent='C:\Program Files\Talvern\Morvath\Morvath.exe'
(cd "$tmp" && WINEPREFIX="$kept" wine "$agent" status </dev/null >"$tmp/out" 2>"$tmp/err")
rc=$?
out="$(tr -d '\r' <"$tmp/out")"
err="$(cat "$tmp/err")"
[ "$rc" -eq 0 ] && [ "$out" = "agent ran successfully" ]
check "status in the kept prefix: the run succeeded" $?
(cd "$tmp" && WINEPREFIX="$kept" wine "$agent" collect-logs -o 'Z:'"${tmp//\//\\}"'\logs.zip' </dev/null >"$tmp/out" 2>"$tmp/err")
rc=$?
out="$(cat "$tmp/out")"
[ "$rc" -eq 0 ] && python3 -c '
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
sys.exit(0 if any(n.endswith("agent.log") for n in names) else 1)' "$tmp/logs.zip"
check "collect-logs in the kept prefix zips the boot's logs" $?
exit $fail
