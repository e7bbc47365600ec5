#!/usr/bin/env bash
# Black-box runs of `Morvath.exe reset` and `Morvath.exe sysprep` under Wine,
# in a copy of the prefix, with the agent's data folder moved into the test's
# own folder (Wine sets ProgramData itself for a program started from Linux,
# so a command interpreter sets it, and the execution mode, for the agent
# program). Outside the "attached" execution mode both ask for the agent's
# service, which the copy does not have, and refuse; under "attached" they ask
# nothing.
# `reset --shutdown` is not run here: it would start the real shutdown.exe.
set -u
exe="$MORVATH_BIN_DIR_WIN\\Morvath.exe"
fail=0
check() { morvath_check "$@"; }  # name, condition result
mode=""
run() {  # stdout, stderr and exit code of one run, in execution mode $mode
  wine cmd /c "set ProgramData=$programdata_win&& set Morvath_Execution_Mode=$mode&& $exe $*" \
    >"$MORVATH_TEST_TMPDIR/out" 2>"$MORVATH_TEST_TMPDIR/err"
  rc=$?
  out="$(tr -d '\r' <"$MORVATH_TEST_TMPDIR/out")"
  err="$(tr -d '\r' <"$MORVATH_TEST_TMPDIR/err")"
}

# A prefix of its own. Outside "attached", reset and sysprep wait without end
# for a service of the agent's name to stop and its run to finish, as they
# must; in the shared prefix other tests install and delete such a service
# (and one that died leaves it behind), so there the runs below could wait
# for ever; the copy has none (morvath_clone_prefix).
prefix="$MORVATH_TEST_TMPDIR/prefix"
rm -rf "$prefix"
morvath_clone_prefix "$prefix" || { echo "FAIL: cannot copy the prefix"; exit 1; }
rm -f "$prefix"/*.lock
export WINEPREFIX="$prefix"
cleanup() {
  timeout 60 wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
if wine sc query "Talvern Morvath" >/dev/null 2>&1; then
  echo "FAIL: the copied prefix keeps a service named 'Talvern Morvath'"
  exit 1
fi

programdata="$MORVATH_TEST_TMPDIR/programdata"
data="$programdata/Talvern/Morvath"
mkdir -p "$data/state" "$data/log" "$data/sysprep"
programdata_win="$(morvath_winpath "$programdata")"
state_files() { for f in state.json previous-state.json .run-once; do echo "{}" >"$data/state/$f"; done; }
state_left() { ls -A "$data/state" | wc -l; }

# --- outside "attached": the service is asked for and the command refuses
mode=""
state_files
run reset
[ "$rc" -eq 1 ]
check "reset without the service exits 1 (got $rc)" $?
grep -q "^error checking status for service: " <<<"$out"
check "reset reports the service query" $?
grep -qx "Error: Cannot run the 'reset' command unless the service is stopped." <<<"$err"
check "reset refuses on standard error (got: $err)" $?
[ "$(state_left)" -eq 3 ]
check "a refused reset leaves the state files" $?

mode=detached
run sysprep
[ "$rc" -eq 1 ]
check "sysprep in detached mode asks and refuses too (got $rc)" $?
grep -qx "Error: Cannot run the 'sysprep' command unless the service is stopped." <<<"$err"
check "sysprep refuses on standard error" $?

# --- "attached": nothing is asked
mode=attached
run reset --block
[ "$rc" -eq 0 ]
check "attached reset exits 0 (got $rc: $err)" $?
expected=$'Flag --block has been deprecated, behavior is the same with and without the flag.\nResetting agent state\nFinished resetting agent state'
[ "$out" = "$expected" ]
check "attached reset prints its three lines (got: $out)" $?
[ "$(state_left)" -eq 0 ]
check "reset deleted the three state files" $?
echo log >"$data/log/agent.log"
state_files
run reset -c
[ "$rc" -eq 0 ] && [ ! -e "$data/log/agent.log" ] && [ "$(state_left)" -eq 0 ]
check "reset --clean also deletes the agent's logs (rc $rc)" $?

# An answer file that ordinary users may change is refused and left alone.
printf '<unattend><settings pass="specialize"/></unattend>' >"$data/sysprep/unattend.xml"
before="$(cat "$data/sysprep/unattend.xml")"
run sysprep
[ "$rc" -eq 1 ]
check "sysprep with an unsafe answer file exits 1 (got $rc)" $?
grep -q "^Error occurred while running sysprep command. Error setting up system for sysprep: unattend.xml has unsafe permissions: " <<<"$err"
check "sysprep names the unsafe permissions (got: $err)" $?
grep -q "^Sysprep sub-command: shutdown: false clean: false" <<<"$out"
check "sysprep wrote its first line" $?
[ "$(cat "$data/sysprep/unattend.xml")" = "$before" ]
check "the answer file is unchanged" $?

rm -f "$data/sysprep/unattend.xml"
run sysprep -s
[ "$rc" -eq 1 ]
check "sysprep without an answer file exits 1" $?
grep -q "Unattend.xml file not found at path '.*unattend.xml'" <<<"$err"
check "sysprep says the answer file is missing (got: $err)" $?

exit $fail
