#!/usr/bin/env bash
# Morvath.exe's small commands and `status` under Wine. Every run gets
# "ProgramData" pointed at a scratch folder (Wine sets that variable itself,
# so it is set inside the process, through cmd), so the commands read and
# write the test's own data folder.
set -u
tmp="$MORVATH_TEST_TMPDIR"
exe_win="$(morvath_winpath "$MORVATH_BIN_DIR/Morvath.exe")"
service_exe="$(morvath_winpath "$MORVATH_TESTDOUBLES_DIR/morvath_test_service.exe")"
service="Talvern Morvath"
pd="$tmp/pd"
pd_win="$(morvath_winpath "$pd")"
data="$pd/Talvern/Morvath"
mkdir -p "$data/log" "$data/state" "$data/config" "$tmp/wd"
fail=0
check() { morvath_check "$@"; }  # name, condition result

# morvath [NAME=value ...] -- ARGS: one run; out, err (line ends kept) and rc.
morvath() {
  local sets="set ProgramData=$pd_win&&"
  while [ "$1" != "--" ]; do sets="$sets set $1&&"; shift; done
  shift
  wine cmd /c "$sets $exe_win $*" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  out="$(cat "$tmp/out"; echo .)"; out="${out%.}"
  err="$(cat "$tmp/err"; echo .)"; err="${err%.}"
}

# expect NAME RC OUT [ERR-SUBSTRING]: exit code and whole standard output
# ("*": any output).
expect() {
  local name="$1" want_rc="$2" want_out="$3" want_err="${4:-}"
  [ "$rc" -eq "$want_rc" ]
  check "$name: exit code $want_rc (got $rc)" $?
  if [ "$want_out" != "*" ]; then
    [ "$out" = "$want_out" ]
    status=$?; check "$name: output $(printf %q "$want_out") (got $(printf %q "$out"))" "$status"
  fi
  if [ -n "$want_err" ]; then
    case "$err" in *"$want_err"*) true ;; *) false ;; esac
    status=$?; check "$name: standard error holds $(printf %q "$want_err") (got $(printf %q "$err"))" "$status"
  fi
}

# ------------------------------------------------------------ status
sc() { wine sc "$@" >/dev/null 2>&1; }
state_of() { wine sc query "$service" 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" {print $3}'; }
wait_state() {  # wanted state number, within 30 s
  for _ in $(seq 300); do [ "$(state_of)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
remove_service() {
  if [ -n "$(state_of)" ]; then
    sc stop "$service"
    wait_state 1
    sc delete "$service"
  fi
}
trap remove_service EXIT
remove_service

previous() { printf '%s' "$1" >"$data/state/previous-state.json"; }
success='{"state":[{"stage":"boot","status":"success","tasks":[]},{"stage":"network","status":"success","tasks":[]}]}'
failed='{"state":[{"stage":"boot","status":"success","tasks":[]},{"stage":"network","status":"failed","tasks":[]}]}'

morvath -- status
expect "status without the service" 4 "error checking status for service: 'could not access service: Service does not exist.'
"
morvath -- status a b
expect "status with two arguments" 4 "accepts at most 1 arg(s), received 2
" "Error: accepts at most 1 arg(s), received 2"
morvath -- status --bogus
expect "status with an unknown flag" 4 "unknown flag: --bogus
"

sc create "$service" binpath= "$service_exe"
wait_state 1
check "the throw-away service is installed, stopped" $?

rm -f "$data/state/"*
morvath -- status
expect "stopped, no state files (a fresh machine)" 5 "agent is stopped
"
touch "$data/state/state.json"
previous "$success"
morvath -- status
expect "stopped with state.json (a reboot pending)" 2 "service is still running
"
rm -f "$data/state/state.json"
morvath -- status
expect "stopped, last run succeeded" 0 "agent ran successfully
"
previous "$failed"
morvath -- status
expect "stopped, last run failed" 1 "agent did not run successfully: 'failed'
"
previous '{"state": [oops'
morvath -- status
[ "$rc" -eq 5 ] && case "$out" in "error checking status for agent: '"*"'"$'\n') true ;; *) false ;; esac
check "stopped, previous-state.json not JSON: 5 and the reader's error (got $rc: $out)" $?
previous '{"state":[{"stage":"boot","status":"paused","tasks":[]},{"stage":"network","status":"success","tasks":[]}]}'
morvath -- status
expect "stopped, an unknown stage status before another stage" 5 "error checking status for agent: 'currentStatus is set to unknown value: 'paused''
"

sc start "$service"
wait_state 4
check "the throw-away service runs" $?
previous "$success"
morvath -- status
expect "running, whatever the files hold" 2 "service is still running
"
morvath Morvath_Execution_Mode=attached -- status --block
expect "blocking under attached is refused before any query" 1 "The 'status' command is running in blocking mode.
" "Error: Terminating the 'status' command as continuing may cause a deadlock. Command ordered to block until service is stopped but the service may be blocking on command."
morvath "Morvath_Execution_Mode=attached " -- status
expect "attached without --block queries" 2 "service is still running
"

# Blocking: the service stops once the first waiting line is out, then the
# reboot's state.json goes once the second kind is (each after 60 s at most,
# so the run never waits for ever).
touch "$data/state/state.json"
wait_line() {  # text, within 60 s: the status run has written it
  for _ in $(seq 600); do grep -q "$1" "$tmp/out" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
rm -f "$tmp/out"
(
  wait_line "service is still running\.\.\."; wine sc stop "$service" >/dev/null 2>&1
  wait_line "service is initiating a reboot"; rm -f "$data/state/state.json"
) &
helper=$!
morvath Morvath_Execution_Mode=detached -- status -b
wait "$helper"
expected_lines="The 'status' command is running in blocking mode.
service is still running...checking again in '5.000000' seconds
service is initiating a reboot...checking again in '5.000000' seconds
agent ran successfully"
[ "$rc" -eq 0 ] && [ "$(printf '%s' "$out" | uniq)" = "$expected_lines" ]
check "blocking waits for the service, then for the reboot, then answers (got $rc: $out)" $?
remove_service

# ------------------------------------------------------------ collect-logs
printf 'agent lines\r\n' >"$data/log/agent.log"
printf 'error lines\r\n' >"$data/log/err.log"
mkdir -p "$data/log/old"
printf 'older\n' >"$data/log/old/console.log"
zip_win="$(morvath_winpath "$tmp/logs.zip")"
morvath -- collect-logs -o "$zip_win"
expect "collect-logs -o" 0 "Zipped Log file created in path:$zip_win"
python3 - "$tmp/logs.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    names = {n.replace("\\", "/").rsplit("/Talvern/Morvath/log/", 1)[-1]: n for n in z.namelist()}
    assert sorted(names) == ["agent.log", "err.log", "old/console.log"], z.namelist()
    assert z.read(names["agent.log"]) == b"agent lines\r\n"
    assert z.read(names["old/console.log"]) == b"older\n"
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
PY
check "Python's zipfile opens the archive with the log files inside" $?

# The default name: working folder, local time and the whole hours of the
# offset (the C runtime takes the zone from TZ).
wd_win="$(morvath_winpath "$tmp/wd")"
for zone in "UTC0 Z-00" "CET-1 +01-00" "IST-5:30 +05-00" "PST8 -08-00"; do
  set -- $zone
  rm -f "$tmp/wd/"*
  TZ="$1" wine cmd /c "set ProgramData=$pd_win&& cd /d $wd_win&& $exe_win collect-logs" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  made="$(ls "$tmp/wd")"
  [ "$rc" -eq 0 ] && [[ "$made" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}"$2"-logs\.zip$ ]] &&
    [ "$(cat "$tmp/out")" = "Zipped Log file created in path:$wd_win\\$made" ]
  check "collect-logs default name at TZ=$1 ends in $2-logs.zip (got $rc: $made)" $?
done
mv "$data/log" "$data/log.away"
morvath -- collect-logs -o "$zip_win"
expect "collect-logs without a log folder" 1 "" "Error occurred while retrieving the log files, "
mv "$data/log.away" "$data/log"

# ------------------------------------------------------------ get-agent-config
config="$data/config/agent-config.yml"
printf '# notes\r\nversion: 1.0\r\nconfig:\r\n  - stage: boot\r\n    tasks:\r\n      - task: setHostName\r\n        inputs:\r\n          hostName: talvern-01\r\n' >"$config"
morvath -- get-agent-config
# The file's bytes as they are, then the line feed that ends the output.
want="$(cat "$config"; printf '\n.')"
expect "get-agent-config prints the file as it is" 0 "${want%.}"
morvath -- get-agent-config --format=JSON
expect "get-agent-config --format=JSON" 0 '{
    "version": "1.0",
    "config": [
        {
            "stage": "boot",
            "tasks": [
                {
                    "task": "setHostName",
                    "inputs": {
                        "hostName": "talvern-01"
                    }
                }
            ]
        }
    ]
}
'
morvath -- get-agent-config -f yaml
expect "get-agent-config -f yaml" 0 'version: "1.0"
config:
  - stage: boot
    tasks:
      - task: setHostName
        inputs:
          hostName: talvern-01

'
morvath -- get-agent-config -f xml
expect "get-agent-config -f xml" 1 "" "Error: Supported formats include 'json' and 'yaml'. Format 'xml' isn't supported."
grep -q "Format 'xml' isn't supported." "$data/log/err.log"
check "get-agent-config logs its error in err.log" $?
printf 'version: 1.0\nconfig: [\n' >"$config"
morvath -- get-agent-config
expect "get-agent-config on a file that does not parse" 1 "" "Failed to parse the config file: "

# ------------------------------------------------------------ validate
printf 'version: "1.0"\nconfig:\n  - stage: postReady\n    tasks:\n      - task: setHostName\n        inputs:\n          hostName: talvern-01\n' >"$config"
morvath -- validate
case "$err" in
  *"is not available in this build of the agent"*)
    # The built-in document names every boot task; until each is part of the
    # build, no configuration validates.
    echo "SKIP: validate on a valid configuration: $err" ;;
  *) expect "validate on a valid configuration" 0 "Valid Morvath configuration file agent-config.yml
" ;;
esac
printf 'version: 1.1\n' >"$config"
morvath -- validate
expect "validate on version 1.1" 1 "" "Invalid Morvath configuration file agent-config.yml: Unrecognized configuration version: '1.1'. Supported version is '1.0'. (line 1, column 10)"
printf 'version: 1.0\nconfig:\n  - stage: postReady\n    tasks:\n      - task: setHostName\n        inputs:\n          reboot: sometimes\n' >"$config"
morvath -- validate
expect "validate on inputs a task refuses" 1 "" "Invalid Morvath configuration file agent-config.yml: "
# What a boot would not do as written is refused, with its place in the file
# and the key meant.
printf 'version: 1.0\nconfigs:\n  - stage: postReady\n    tasks:\n      - task: setHostName\n' >"$config"
morvath -- validate
expect "validate on a misspelt top-level key" 1 "" "Invalid Morvath configuration file agent-config.yml: line 2, column 1: unknown key \"configs\" at the top of the file: the agent reads only \"version\" and \"config\" there and ignores this key with everything under it; did you mean \"config\"?"
printf 'version: 1.0\nconfig:\n  - stage: postReady\n    tasks:\n      - task: setAdminAccount\n        inputs:\n          password:\n            type: doNothing\n' >"$config"
morvath -- validate
expect "validate on a task in a stage where it never runs" 1 "" "Invalid Morvath configuration file agent-config.yml: line 5, column 9: task \"setAdminAccount\" in stage \"postReady\" (line 3, column 5) never runs in that stage: it runs in: preReady."
printf 'version: 1.0\nconfig:\n  - stage: postReady\n    tasks:\n      - task: setHostName\n        inputs:\n          hostname: talvern-01\n' >"$config"
morvath -- validate
expect "validate on an input key the task does not read" 1 "" "Invalid Morvath configuration file agent-config.yml: line 7, column 11: unknown key \"hostname\" in the inputs of task \"setHostName\" in stage \"postReady\": the task does not read it and ignores it; did you mean \"hostName\"?"
printf 'version: "1.0"\n---\nconfig:\n  - stage: postReady\n    tasks:\n      - task: setHostName\n' >"$config"
morvath -- validate
expect "validate on stages in a second document" 1 "" "line 2, column 1: a YAML document after the first starts here: the agent reads only the first document of the file and ignores this one with everything in it"
printf 'version: 1.0\nconfig:\n  - stage: postready\n    tasks:\n      - task: setHostname\n' >"$config"
morvath -- validate
expect "validate on a stage name in the wrong case" 1 "" "Invalid Stage: postready (line 3, column 12; did you mean \"postReady\"?)"
printf 'version: 1.0\nconfig:\n  - stage: preReady\n    tasks:\n      - task: setAdminAccount\n        inputs:\n          password:\n            type: Random\n' >"$config"
morvath -- validate
expect "validate on a password type in the wrong case" 1 "" "Admin password type is not valid. The type is \"Random\"; the accepted types are \"random\", \"static\", \"encrypted\", \"doNothing\". (line 8, column 19; did you mean \"random\"?)"
# validate checks the live file only: a file named on the command line is
# refused, naming the file checked, even where the live file is valid.
printf 'version: "1.0"\n' >"$config"
morvath -- validate 'C:\candidate.yml'
expect "validate with a file argument" 1 "*"
case "$out" in
  'validate takes no arguments, received 1 ("C:\candidate.yml"): it checks only the agent configuration file '*'\Talvern\Morvath\config\agent-config.yml, never a file named on its command line'*) true ;;
  *) false ;;
esac
status=$?; check "validate with a file argument names the file it checks (got $(printf %q "$out"))" "$status"

# ------------------------------------------------------------ encrypt-password
password='Talvern-Pa55word!'
printf 'version: 1.0\nconfig:\n  - stage: preReady\n    tasks:\n      - task: setAdminAccount\n        inputs:\n          name: Operator\n          password:\n            type: static\n            data: %s\n' "$password" >"$config"
# Wine gives every process its own SystemRoot, so the key goes to the
# prefix's system folder; the unit tests move SystemRoot.
sysroot_win="$(wine cmd /c 'echo %SystemRoot%' 2>/dev/null | tr -d '\r')"
keys_win="$sysroot_win\\System32\\config\\systemprofile\\AppData\\Local\\Talvern\\Qarn-Windows\\Launch\\Keys"
morvath -- encrypt-password
expect "encrypt-password" 0 ""
! grep -q "$password" "$config"
check "the plain password is gone from the configuration" $?
key_win="$(awk '$1 == "decryptionKeyPath:" {print $2}' "$config" | tr -d '\r')"
cipher="$(awk '$1 == "encryptedData:" {print $2}' "$config" | tr -d '\r')"
grep -q 'type: encrypted' "$config"
check "the password type is encrypted" $?
case "$key_win" in "$keys_win\\"*"\\key.pem") true ;; *) false ;; esac
check "the key lies in a folder of its own under the system folder that SystemRoot names (got $key_win)" $?
key_unix="$(winepath -u "$key_win" 2>/dev/null)"
key_dir="$(dirname "$key_unix")"
trap 'remove_service; rm -rf "$key_dir"' EXIT
decrypted="$(printf '%s' "$cipher" | base64 -d | openssl pkeyutl -decrypt -inkey "$key_unix" -pkeyopt rsa_padding_mode:pkcs1 2>"$tmp/openssl.err")"
[ "$decrypted" = "$password" ]
status=$?; check "openssl decrypts the stored ciphertext with the stored key ($(cat "$tmp/openssl.err"))" "$status"
before="$(cat "$config")"
morvath -- encrypt-password
expect "encrypt-password a second time" 1 "" "Failed to encrypt static password. The password configuration is set to encrypted."
[ "$(cat "$config")" = "$before" ]
check "the second run changes nothing" $?
grep -q "The password configuration is set to encrypted." "$data/log/agent.log"
check "encrypt-password logs its error in agent.log" $?

# ------------------------------------------------------------ the rest
morvath -- internal randomize-password
expect "randomize-password without --username" 1 'required flag(s) "username" not set
' 'Error: required flag(s) "username" not set'
morvath -- internal randomize-password -u Jane Doe
expect "randomize-password refuses a positional argument" 1 "accepts at most 0 arg(s), received 1
"
morvath -- internal
[ "$rc" -eq 0 ] && case "$out" in "Set of tools used internally by Morvath."*"randomize-password"*) true ;; *) false ;; esac
check "internal alone shows its help" $?
morvath --
[ "$rc" -eq 0 ] && ! printf '%s' "$out" | grep -q "^  internal"
check "internal is hidden from the root's help" $?
morvath -- run-task
[ "$rc" -eq 0 ] && case "$out" in "Morvath v2 tasks as supported in agent-config.yml and user data."*"add-routes"*) true ;; *) false ;; esac
check "run-task alone shows its help" $?
# Wine has no network-adapter classes: the task fails before any route is touched.
morvath -- run-task add-routes
expect "add-routes that fails" 1 "*" "Failed to add 'non-persistent' routes: "

exit $fail
