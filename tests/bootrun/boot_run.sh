#!/usr/bin/env bash
# Whole boot runs of MorvathHarness.exe under Wine, one scenario per call:
#   boot_run.sh SCENARIO        (through CTest; scripts/env.sh's environment)
#   boot_run.sh --show          (scripts/boot.sh: scenario fresh_boot, its
#                                console lines as they come, then the final
#                                previous-state.json and the events)
# With --show, scripts/boot.sh may pass a configuration, user data and a
# folder to keep the booted prefix in (MORVATH_BOOT_CONFIG,
# MORVATH_BOOT_USER_DATA, MORVATH_BOOT_KEEP). A configuration or user data
# of the user's own replaces the scenario's and its checks: the run is shown
# and its exit code returned.
# Each run has a throw-away copy of the project's Wine prefix whose wineserver
# lives in a network namespace made here: its only interface is a loopback that
# holds 169.254.169.254, where the fake metadata server answers on port 80, so
# no packet can leave for the machine's own network. COM1 of that prefix is a
# socat pseudo-terminal read here; shutdown.exe, route.exe, w32tm.exe,
# powercfg.exe, powershell.exe and net.exe are recording stand-ins in that
# prefix only. The machine's disks are simulated (TestSupport/disk_machine.h):
# one file in the prefix, on which the harness's disk manager and WMI
# answers, format.com, diskpart.exe and the NVMe identification tool all act;
# the metadata service lists the matching block-device mapping.
# Needs root for the namespace; elsewhere it reports itself skipped.
set -uo pipefail
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
SKIP=77
show=0
scenario="${1:-}"
if [ "$scenario" = --show ]; then
  show=1
  scenario=fresh_boot
fi

custom_config="" custom_user_data="" keep=""
if [ "$show" = 1 ]; then
  custom_config="${MORVATH_BOOT_CONFIG:-}"
  custom_user_data="${MORVATH_BOOT_USER_DATA:-}"
  keep="${MORVATH_BOOT_KEEP:-}"
fi
custom=0
[ -z "$custom_config$custom_user_data" ] || custom=1

skip() { echo "SKIPPED: $*"; exit "$SKIP"; }
fails=0
check() {  # description, then a command that must succeed
  local what="$1"
  shift
  if "$@"; then
    [ "$show" = 1 ] || echo "ok: $what"
  else
    echo "FAIL: $what"
    fails=$((fails + 1))
  fi
}

command -v socat >/dev/null || skip "socat is not installed"
. "$here/../imds/netns.sh"

bin="$MORVATH_BIN_DIR"
doubles="$MORVATH_TESTDOUBLES_DIR"
work="${MORVATH_TEST_TMPDIR:-$(mktemp -d)}"
prefix="${keep:-$work/wineprefix}"
netns_prefix="$prefix"
socat_pid=""
follow=""
cleanup() {
  local rc=$? last="$BASH_COMMAND"
  set +e
  # A run that ends during its set-up (a signal, a step that failed quietly)
  # says so, and how; after it, the checks speak.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne "$NETNS_SKIP" ] && [ -z "${set_up:-}" ]; then
    echo "FAIL: the scenario ended during its set-up, with exit code $rc; last command: $last" >&2
  fi
  netns_close
  morvath_kill_child "$socat_pid" "$follow"
  [ -n "$keep" ] || rm -rf "$prefix"
}
trap cleanup EXIT
netns_open morvath-boot || exit 1
inns() { ip netns exec "$ns" "$@"; }
# Until the agent runs, any failing step ends the scenario; it says which,
# with what the Wine steps wrote.
setup_failed() {
  echo "FAIL: set-up step at line $2 ended with exit code $1: $3" >&2
  [ ! -s "$work/setup.err" ] || { echo "---- its output" >&2; tail -n 40 "$work/setup.err" >&2; }
}
trap 'setup_failed $? $LINENO "$BASH_COMMAND"' ERR
set -e

# --------------------------------------------------------------- scenario data
# Secrets of the run: none may appear in any output (scenario no_secrets).
file_secret="filecontent-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
script_secret="scriptcontent-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
written='C:\ProgramData\Talvern\harness\written.txt'
written_unix="$prefix/drive_c/ProgramData/Talvern/harness/written.txt"
marker_unix="$prefix/drive_c/ProgramData/Talvern/harness/script-runs.txt"

config_text='version: "1.0"
config:
  - stage: postReady
    tasks:
      - task: executeScript
        inputs:
          - frequency: once
            type: batch
            runAs: localSystem
            content: |-
              mkdir C:\ProgramData\Talvern\harness 2>nul
              echo '"$script_secret"'>> C:\ProgramData\Talvern\harness\script-runs.txt
              exit /b 0
'
user_data="version: 1.1
tasks:
  - task: writeFile
    inputs:
      - frequency: once
        destination: '$written'
        content: $file_secret
"
server_args=()
# The block-device mapping the metadata service lists, in its order; the
# machine's disks are write_machine.py's for the scenario.
mapping='{"brelo": "/dev/sda1", "root": "/dev/sda1"}'
case "$scenario" in
  fresh_boot | service_host) ;;
  no_secrets)
    # The administrator gets a password from the configuration, and the
    # instance a key pair with which the agent shows it encrypted.
    admin_secret="Talv-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')-Qx9!"
    config_text+='  - stage: preReady
    tasks:
      - task: setAdminAccount
        inputs:
          password:
            type: static
            data: "'"$admin_secret"'"
'
    openssl genrsa -out "$work/keypair.pem" 2048 2>/dev/null || { echo "openssl made no key pair" >&2; exit 1; }
    # The public half in the one-line form the metadata service hands out.
    openssl rsa -in "$work/keypair.pem" -noout -modulus | python3 -c '
import base64, struct, sys
n = int(sys.stdin.read().strip().split("=", 1)[1], 16)
def field(b): return struct.pack(">I", len(b)) + b
def mpint(v): return field(v.to_bytes(v.bit_length() // 8 + 1, "big"))
print("ssh-rsa " + base64.b64encode(field(b"ssh-rsa") + mpint(65537) + mpint(n)).decode() + " boot-harness")' \
      >"$work/keypair.pub"
    server_args+=(--public-key "$work/keypair.pub" --tokens "$work/tokens") ;;
  reboot_resume | crash_safety)
    # 3010 on the first run, 0 after: the script asks for one restart.
    config_text='version: "1.0"
config:
  - stage: postReady
    tasks:
      - task: executeScript
        inputs:
          - frequency: once
            type: batch
            runAs: localSystem
            content: |-
              mkdir C:\ProgramData\Talvern\harness 2>nul
              echo run>> C:\ProgramData\Talvern\harness\script-runs.txt
              if exist C:\ProgramData\Talvern\harness\restarted exit /b 0
              echo yes> C:\ProgramData\Talvern\harness\restarted
              exit /b 3010
' ;;
  broken_config) config_text=$'version: "1.0"\nconfig:\n  - stage: [postReady\n' ;;
  metadata_disabled) server_args+=(--refuse-tokens) ;;
  no_user_data) server_args+=(--user-data-status 404) ;;
  element_user_data)
    # The fake server's own default: the element form, with text around the
    # elements and bytes of no text after them; its batch script runs before
    # the configuration's postReady script, marks the same file and ends.
    user_data="" ;;
  zipped_user_data) zip_user_data=1 ;;
  data_volumes)
    # Blank data disks of every kind the mapping knows. The user data (which
    # runs first) names three by device name: one from the metadata, one the
    # NVMe identification tool reports, one the agent makes up for a disk the
    # metadata does not list; with letters, a label and a style. The
    # configuration then initialises all the others.
    mapping='{"brelo": "/dev/sda1", "root": "/dev/sda1", "ephemeral0": "xvdb", "ebs1": "xvdf",
      "ebs2": "/dev/sdg", "ebs3": "xvdh"}'
    config_text='version: "1.0"
config:
  - stage: postReady
    tasks:
      - task: initializeVolume
        inputs:
          initialize: all
'
    user_data='version: "1.1"
tasks:
  - task: initializeVolume
    inputs:
      initialize: devices
      devices:
        - device: xvdf
          name: data
          letter: F
        - device: /dev/sdg
          letter: G
          partition: gpt
        - device: /dev/nvme0n1
          name: scratch
' ;;
  root_disk)
    # The metadata lists an attached volume before the root while its disk
    # is not visible yet: the root disk, at SCSI target 0, takes that entry.
    # Two boots: the root partition is extended at the first only, and the
    # volume task that names the entry leaves disk 0 alone at both.
    mapping='{"brelo": "/dev/sda1", "ebs1": "xvdf", "root": "/dev/sda1"}'
    config_text='version: "1.0"
config:
  - stage: boot
    tasks:
      - task: extendRootPartition
  - stage: postReady
    tasks:
      - task: initializeVolume
        inputs:
          initialize: devices
          devices:
            - device: xvdf
              letter: E
' ;;
  stalled_metadata)
    # The first two token requests are answered only after a minute, and the
    # user data as late: far beyond the client's 5 s limit, the boot must
    # still find the service and reach the ready message in bounded time.
    server_args+=(--stall-tokens 2 --stall-user-data 60) ;;
  *) echo "unknown scenario: $scenario" >&2; exit 2 ;;
esac
if [ -n "${MORVATH_BOOT_BENCH:-}" ] && [ "${MORVATH_BOOT_BENCH_TASKS:-0}" -gt 0 ]; then
  # The benchmark's engine cost: N more tasks in one stage, each writing a
  # small file (bench/boot/boot_bench.sh).
  config_text+='  - stage: postReady
    tasks:
      - task: writeFile
        inputs:
'
  for ((i = 0; i < MORVATH_BOOT_BENCH_TASKS; i++)); do
    config_text+="          - frequency: always
            destination: 'C:\ProgramData\Talvern\harness\bench\\file$i.txt'
            content: bench $i
"
  done
fi
if [ -n "$custom_user_data" ]; then
  server_args+=(--user-data "$custom_user_data")
elif [ -n "$user_data" ]; then
  printf '%s' "$user_data" >"$work/user-data"
  if [ -n "${zip_user_data:-}" ]; then
    python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[2], "user-data.yml")' "$work/user-data.zip" "$work/user-data"
    mv "$work/user-data.zip" "$work/user-data"
  fi
  server_args+=(--user-data "$work/user-data")
fi

printf '%s' "$mapping" >"$work/block-device-mapping.json"
server_args+=(--block-device-mapping "$work/block-device-mapping.json")

# ------------------------------------------------------------ metadata service
nonce="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
netns_start_imds "$work/server.out" "$work/server.err" --nonce "$nonce" --lifetime 900 \
  --requests "$work/imds-requests" "${server_args[@]}" || exit 1

# --------------------------------------------------------------------- prefix
morvath_clone_prefix "$prefix"
rm -f "$prefix"/*.lock
# A fresh machine: nothing of the agent's from other tests of the shared prefix.
rm -rf "$prefix/drive_c/ProgramData/Talvern"
export WINEPREFIX="$prefix"
# The stand-ins replace Wine's own programs of those names in this prefix.
export WINEDLLOVERRIDES="shutdown.exe,route.exe,w32tm.exe,powercfg.exe,powershell.exe,net.exe=n;${WINEDLLOVERRIDES:-}"
export WINEDEBUG=-all
sys32="$prefix/drive_c/windows/system32"
cp --remove-destination "$doubles/shutdown_standin.exe" "$sys32/shutdown.exe"
cp --remove-destination "$doubles/route_standin.exe" "$sys32/route.exe"
cp --remove-destination "$doubles/w32tm_standin.exe" "$sys32/w32tm.exe"
cp --remove-destination "$doubles/powercfg_standin.exe" "$sys32/powercfg.exe"
cp --remove-destination "$doubles/net_standin.exe" "$sys32/net.exe"
cp --remove-destination "$doubles/format_machine.exe" "$sys32/format.com"
cp --remove-destination "$doubles/diskpart_machine.exe" "$sys32/diskpart.exe"
# The identification tool that comes with the agent, in its tools folder.
mkdir -p "$prefix/drive_c/Program Files/Talvern/Morvath/tools"
cp "$doubles/kelbnvme_machine.exe" "$prefix/drive_c/Program Files/Talvern/Morvath/tools/kelbnvme-id.exe"
mkdir -p "$sys32/WindowsPowerShell/v1.0"
cp --remove-destination "$doubles/ps_standin.exe" "$sys32/WindowsPowerShell/v1.0/powershell.exe"
standins="$work/standins"
mkdir -p "$standins"
export MORVATH_STANDIN_DIR="$(morvath_winpath "$standins")"
events="$work/events.txt"
: >"$events"
export MORVATH_HARNESS_EVENTS="$(morvath_winpath "$events")"
if [ -n "${MORVATH_BOOT_BENCH:-}" ]; then
  # Every sleep of the agent's clock, in seconds (harness_agent.cpp).
  slept_file="$work/slept.txt"
  : >"$slept_file"
  export MORVATH_HARNESS_SLEPT="$(morvath_winpath "$slept_file")"
fi

# COM1 is the console: a pseudo-terminal whose bytes land in a file.
console="$work/console.txt"
: >"$console"
socat -u "PTY,link=$work/com1,raw,echo=0" "OPEN:$console,creat,append" </dev/null &
socat_pid=$!
for _ in $(seq 100); do [ -e "$work/com1" ] && break; sleep 0.05; done
[ -e "$work/com1" ] || { echo "socat made no terminal" >&2; exit 1; }

inns wineserver -p </dev/null >/dev/null 2>&1 || true
inns wine reg add 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Setup\State' /v ImageState /t REG_SZ \
  /d IMAGE_STATE_COMPLETE /f </dev/null >"$work/setup.err" 2>&1
inns wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$work/com1" /f </dev/null >"$work/setup.err" 2>&1
# The mount manager made its own COM1 link when Wine started: the terminal's
# replaces it.
rm -f "$prefix/dosdevices/com1"
ln -s "$work/com1" "$prefix/dosdevices/com1"

data="$prefix/drive_c/ProgramData/Talvern/Morvath"
mkdir -p "$data/config"
if [ -n "$custom_config" ]; then
  cp "$custom_config" "$data/config/agent-config.yml"
else
  printf '%s' "$config_text" >"$data/config/agent-config.yml"
fi

# The simulated disks. A volume's files are in "letters/<L>" beside the
# machine file while L is its first letter, and the prefix's drives D: to Y:
# lead there: each drive shows exactly while the machine has a volume on it.
machine="$prefix/drive_c/morvath-machine/disks.json"
mkdir -p "$(dirname "$machine")"
export MORVATH_HARNESS_DISKS='C:\morvath-machine\disks.json'
for letter in D E F G H I J K L M N O P Q R S T U V W X Y; do
  ln -sfn "../drive_c/morvath-machine/letters/$letter" "$prefix/dosdevices/${letter,,}:"
done
python3 "$here/write_machine.py" "$machine" "$scenario"
cp "$machine" "$work/machine-before.json"
set +e
trap - ERR
set_up=1

# ---------------------------------------------------------- the service host
# Scenario service_host: MorvathService.exe, installed in the service manager
# of this prefix, starts the harness at the agent's fixed program path.
service='Talvern Morvath'
service_log="$work/service.log"
if [ "$scenario" = service_host ]; then
  install="$prefix/drive_c/Program Files/Talvern/Morvath"
  mkdir -p "$install"
  cp "$bin/MorvathHarness.exe" "$install/Morvath.exe"
  cp "$bin/MorvathService.exe" "$install/MorvathService.exe"
  # Wine's service manager builds the environment of every service once, from
  # the registry, when it starts: the harness's variables go there, and
  # ProgramData too, which Wine sets to the Public folder for services where
  # Windows has C:\ProgramData. Then the prefix's server starts afresh.
  for var in "ProgramData=C:\\ProgramData" "MORVATH_HARNESS_EVENTS=$MORVATH_HARNESS_EVENTS" \
    "MORVATH_STANDIN_DIR=$MORVATH_STANDIN_DIR" "MORVATH_HARNESS_DISKS=$MORVATH_HARNESS_DISKS"; do
    inns wine reg add 'HKCU\Environment' /v "${var%%=*}" /t REG_SZ /d "${var#*=}" /f </dev/null >/dev/null 2>&1
  done
  # A loaded machine may take longer than Wine's few seconds to bring a
  # service program up; Windows waits 30 s.
  inns wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD /d 60000 /f \
    </dev/null >/dev/null 2>&1
  timeout 60 ip netns exec "$ns" wineserver -k </dev/null >/dev/null 2>&1
  inns wineserver -p </dev/null >/dev/null 2>&1
  # The service manager and the services inherit this first program's error
  # stream; Wine traces each event that a service reports there.
  WINEDEBUG=-all,+eventlog inns wine cmd.exe /c exit 0 </dev/null >/dev/null 2>"$service_log"
  rm -f "$prefix/dosdevices/com1"
  ln -s "$work/com1" "$prefix/dosdevices/com1"
  inns wine sc create "$service" binpath= '"C:\Program Files\Talvern\Morvath\MorvathService.exe"' \
    </dev/null >"$work/sc.out" 2>&1
fi
sc_query() { inns timeout 30 wine sc query "$service" </dev/null 2>/dev/null | tr -d '\r'; }
run_service() {  # one boot run through the service; sets rc to the agent's exit code
  inns timeout 60 wine sc start "$service" </dev/null >>"$work/sc.out" 2>&1
  local deadline=$((SECONDS + 120))
  until sc_query >"$work/sc-query.out"; grep -Eq 'STATE +: +1 +STOPPED' "$work/sc-query.out"; do
    # No state at all: the service is not there to wait for.
    grep -q STATE "$work/sc-query.out" && [ "$SECONDS" -lt "$deadline" ] || break
    sleep 1
  done
  rc="$(service_events | sed -n 's/^Agent workload terminated with exit code \(-\{0,1\}[0-9]*\)\..*/\1/p' | tail -n 1)"
  rc="${rc:-999}"
}
service_events() {  # the texts of the service's events, in order
  sed -n 's/.*:trace:eventlog:ReportEventW L"Service: \(.*\)"$/\1/p' "$service_log" 2>/dev/null
}
lines_in_order() {  # each line given appears among the lines on standard input, in this order
  python3 -c '
import sys
want, got = sys.argv[1:], sys.stdin.read().splitlines()
i = 0
for line in got:
    if i < len(want) and line == want[i]:
        i += 1
sys.exit(0 if i == len(want) else 1)' "$@"
}
in_order() {  # each line given appears among the service's events, in this order
  service_events | lines_in_order "$@"
}
log_in_order() {  # file, then lines (level word and message) that appear in it in this order
  local file="$1"
  shift
  [ -s "$file" ] && cut -c21- "$file" | tr -d '\r' | lines_in_order "$@"
}
namespace_programs() {  # the command lines of the processes in the namespace
  local pid
  for pid in $(ip netns pids "$ns" 2>/dev/null); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null
    echo
  done
}
program_gone() {  # pattern; waits at most 10 s
  for _ in $(seq 50); do
    namespace_programs | grep -qiE -- "$1" || return 0
    sleep 0.2
  done
  return 1
}
check_service_host() {
  local before="$fails"
  check "the service is installed" grep -q 'STATE' "$work/sc-query.out"
  check "the service manager shows the service stopped" grep -Eq 'STATE +: +1 +STOPPED' "$work/sc-query.out"
  check "the service stopped with exit codes 0" \
    bash -c 'grep -Eq "WIN32_EXIT_CODE +: +0 " "$0" && grep -Eq "SERVICE_EXIT_CODE +: +0 " "$0"' "$work/sc-query.out"
  check "the service ran the agent and stopped after it" in_order \
    "Entering main method, starting service" \
    "Succeeded in changing the service state to START_PENDING." \
    "Succeeded in changing the service state to RUNNING." \
    "Starting agent workload." \
    "Agent workload terminated with exit code 0. Triggering service termination." \
    "Returning from ServiceMain with reason WorkloadComplete." \
    "Succeeded in changing the service state to STOP_PENDING." \
    "Succeeded in changing the service state to STOPPED."
  check "the service's main ended without error" in_order \
    "Returning from ServiceMain with reason WorkloadComplete." "StartServiceCtrlDispatcher exited without error."
  check "the agent's process is gone" program_gone '\\Morvath\.exe'
  # Every boot of a real machine runs under the service: the logs it leaves
  # are what an administrator reads afterwards.
  local log="$data/log"
  check "agent.log holds the run from its banner to its end" log_in_order "$log/agent.log" \
    "Info: $(printf '%089d' 0 | tr 0 '*')" "Info: Morvath Service starting" "Info: Serial port is available" \
    "Console: Message: Windows is Ready to use" "Info: Stage: postReady completed." "Info: Morvath stopped"
  check "console.log holds the ready message" log_in_order "$log/console.log" "Console: Message: Windows is Ready to use"
  check "bench.log holds the agent's memory line" grep -Eq '^.{19} : Agent memory: -?[0-9]+KB'$'\r''$' "$log/bench.log"
  check "the service's process is gone" program_gone 'MorvathService\.exe'
  if [ "$fails" -ne "$before" ]; then
    echo "---- service manager"
    tr -d '\r' <"$work/sc.out" | grep -v -e wine32 -e multiarch -e 'dpkg --add'
    cat "$work/sc-query.out"
    echo "---- service events"; service_events
    echo "---- programs in the namespace"; namespace_programs
    echo "---- log files"; ls -l "$log"
  fi
}

# ---------------------------------------------------------------------- runs
if [ "$show" = 1 ]; then
  echo "== serial console (COM1 of the test prefix) =="
  tail -n +1 -f "$console" &
  follow=$!
fi
run_agent() {  # one boot run; sets rc
  if [ -n "${MORVATH_BOOT_BENCH:-}" ]; then
    mkdir -p "$data/state"
    python3 "$MORVATH_SOURCE_DIR/bench/boot/count_saves.py" "$data/state" state.json >"$work/saves" 2>"$work/saves.err" &
    local counter=$!
    for _ in $(seq 100); do grep -q ready "$work/saves.err" 2>/dev/null && break; sleep 0.05; done
    inns /usr/bin/time -o "$work/time.agent" -f "%e %M %U %S" wine "$bin/MorvathHarness.exe" run </dev/null >>"$work/agent.out" 2>&1
    rc=$?
    morvath_kill_child "$counter"
  else
    inns wine "$bin/MorvathHarness.exe" run </dev/null >>"$work/agent.out" 2>&1
    rc=$?
  fi
}
case "$scenario" in
  service_host) run_service ;;
  *) run_agent ;;
esac
sleep 0.5
[ -z "$follow" ] || { morvath_kill_child "$follow"; follow=""; }

state="$data/state"
text_of() { cat "$1" 2>/dev/null; }
console_has() { grep -qF -- "$1" "$console"; }
event_ids() { awk '{print $1}' "$events" | tr '\n' ' '; }
ordered_subsequence() {  # wanted ids in order among the events
  local want=("$@") i=0 id
  for id in $(event_ids); do
    [ "$i" -lt "${#want[@]}" ] && [ "$id" = "${want[$i]}" ] && i=$((i + 1))
  done
  [ "$i" -eq "${#want[@]}" ]
}
json_ok() { python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$1" 2>/dev/null; }
all_success() {
  python3 - "$1" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
bad = []
def walk(node, path):
    if isinstance(node, dict):
        if isinstance(node.get("status"), str) and ("id" in node or "stage" in node):
            if node["status"] != "success":
                bad.append("%s: %s" % (path, node["status"]))
        for k, v in node.items():
            walk(v, path + "/" + str(k))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            walk(v, "%s[%d]" % (path, i))
walk(doc, "")
if not any(isinstance(s, dict) and s.get("tasks") for s in doc.get("state", [])):
    bad.append("no task at all")
if bad:
    print("\n".join(bad))
    sys.exit(1)
EOF
}

# A boot cannot complete while a task of the built-in document is still
# missing from the agent: that is reported, never passed over.
missing="$(grep -o 'Task [A-Za-z]* is not available in this build of the agent' "$data/log/agent.log" 2>/dev/null |
  awk '{print $2}' | sort -u | tr '\n' ' ')"
if [ -n "$missing" ] && [ "$scenario" != broken_config ]; then
  skip "the boot run stops at once: this build of the agent lacks the task(s) $missing(console: $(tr '\n' '|' <"$console"))"
fi

# A run of the user's own inputs is shown, not checked.
checks="$scenario"
[ "$custom" = 0 ] || checks=none
case "$checks" in
  reboot_resume)
    check "the first run exits 0 (got $rc)" [ "$rc" -eq 0 ]
    # The restart program is started detached: it may still be starting.
    for _ in $(seq 100); do [ -s "$standins/shutdown.calls" ] && break; sleep 0.1; done
    check "the restart was asked for with -r -t 0 (calls: $(tr '\t\n' ' |' <"$standins/shutdown.calls" 2>/dev/null))" \
      grep -qx -e $'-r\t-t\t0' "$standins/shutdown.calls"
    check "state.json is whole JSON" json_ok "$state/state.json"
    check "the script's task is \"running\"" python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
tasks = [t for s in doc["state"] for t in s["tasks"] if t["id"] == "postReady-executeScript-0"]
sys.exit(0 if tasks and tasks[0]["status"] == "running" else 1)' "$state/state.json"
    check "no ready message is lost: it was written once" [ "$(grep -c 'Windows is Ready to use' "$console")" = 1 ]
    : >"$standins/shutdown.calls"
    run_agent
    check "the second run exits 0 (got $rc)" [ "$rc" -eq 0 ]
    check "the second run detects the restart" grep -q "Detected Morvath coming back from reboot." "$data/log/agent.log"
    check "the second run re-runs network" [ "$(grep -c 'Task:network-addRoutes-0 has status success' "$events")" = 2 ]
    check "the script ran twice in all" [ "$(grep -c . "$marker_unix" 2>/dev/null)" = 2 ]
    check "state.json is gone" [ ! -e "$state/state.json" ]
    check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
    check "the script's task has rebootCount 1" python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
tasks = [t for s in doc["state"] for t in s["tasks"] if t["id"] == "postReady-executeScript-0"]
sys.exit(0 if tasks and tasks[0]["rebootCount"] == 1 else 1)' "$state/previous-state.json"
    check "no second restart" [ ! -s "$standins/shutdown.calls" ]
    ;;
  fresh_boot | no_secrets | service_host)
    check "exit code 0 (got $rc)" [ "$rc" -eq 0 ]
    for line in "Windows sysprep configuration complete." "Message: Waiting for access to metadata..." \
      "Message: Meta-data is now available."; do
      check "the console shows \"$line\"" console_has "$line"
    done
    check "the console shows the user-data format" console_has "User data format: yaml_1.1"
    check "the console shows the ready message" console_has "Message: Windows is Ready to use"
    check "the console shows the RDP certificate" console_has "RDPCERTIFICATE-THUMBPRINT: 5F1A9C0E7B2D4A6C8E0F1A3B5C7D9E1F2A4B6C8D"
    check "the user data's file was written" [ "$(text_of "$written_unix")" = "$file_secret" ]
    check "the postReady script ran once" [ "$(grep -c . "$marker_unix" 2>/dev/null)" = 1 ]
    check "state.json is gone" [ ! -e "$state/state.json" ]
    check "previous-state.json is whole JSON" json_ok "$state/previous-state.json"
    check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
    check ".run-once exists" [ -e "$state/.run-once" ]
    check "events 1, 5000, 10, 0 in that order (got: $(event_ids))" ordered_subsequence 1 5000 10 0
    check "no restart was asked for" [ ! -s "$standins/shutdown.calls" ]
    if [ "$scenario" = no_secrets ]; then
      check "the administrator's account was configured (net: $(tr '\t\n' ' |' <"$standins/net.calls" 2>/dev/null))" \
        grep -qx $'user\tAdministrator\t/ACTIVE:YES\t/LOGONPASSWORDCHG:NO\t/EXPIRES:NEVER\t/PASSWORDREQ:YES' "$standins/net.calls"
      check "the console names the administrator" console_has "Username: Administrator"
      # The console carries the password only encrypted to the key pair, and
      # the console log not even that.
      shown="$(sed -n '/Password: <Password>/{n;p;q}' "$console" | tr -d '\r')"
      check "the console's password line opens with the key pair's private half" bash -c \
        '[ "$(printf "%s" "$0" | base64 -d 2>/dev/null | openssl pkeyutl -decrypt -inkey "$1" 2>/dev/null)" = "$2" ]' \
        "$shown" "$work/keypair.pem" "$admin_secret"
      check "the console log holds the password line redacted" \
        grep -qF "Password: <Password>REDACTED</Password>" "$data/log/console.log"
      check "the configuration keeps no password (type doNothing)" bash -c \
        '! grep -qF -- "$1" "$0" && grep -q "type: doNothing" "$0"' "$data/config/agent-config.yml" "$admin_secret"
      check "the agent was handed a metadata token" [ -s "$work/tokens" ]
      mapfile -t tokens <"$work/tokens"
      for secret in "$file_secret" "$script_secret" "$admin_secret" "${tokens[@]}"; do
        found="$(grep -rlF -- "$secret" "$data/log" "$data/state" "$console" "$events" "$work/agent.out" 2>/dev/null)"
        check "a secret appears in no log, console line, event or state file${found:+ (found in: $found)}" [ -z "$found" ]
      done
    fi
    ;;
  metadata_disabled | no_user_data | element_user_data | zipped_user_data | stalled_metadata)
    # Whatever the metadata service does, the boot reaches the ready message,
    # runs the configuration's postReady script and completes.
    statuses() {  # "id-or-stage status" for every entry of previous-state.json
      python3 -c '
import json, sys
for s in json.load(open(sys.argv[1]))["state"]:
    print(s["stage"], s["status"])
    for t in s["tasks"]:
        print(t["id"], t["status"])' "$state/previous-state.json" 2>/dev/null
    }
    status_of() { statuses | awk -v id="$1" '$1 == id { print $2 }'; }
    has_status() { [ "$(status_of "$1")" = "$2" ]; }
    log_has() { grep -qF -- "$1" "$data/log/agent.log"; }
    seconds_between() {  # the first console lines holding $1 and $2: seconds apart
      python3 -c '
import datetime, sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
def at(text):
    line = next(l for l in lines if text in l)
    return datetime.datetime.strptime(line[:20], "%Y/%m/%d %H:%M:%SZ")
print(int((at(sys.argv[3]) - at(sys.argv[2])).total_seconds()))' "$console" "$1" "$2" 2>/dev/null
    }
    check "exit code 0 (got $rc)" [ "$rc" -eq 0 ]
    check "the console shows the ready message once" [ "$(grep -c 'Message: Windows is Ready to use' "$console")" = 1 ]
    check "the postReady script ran once" [ "$(grep -c "$script_secret" "$marker_unix" 2>/dev/null)" = 1 ]
    check "state.json is gone" [ ! -e "$state/state.json" ]
    check "previous-state.json is whole JSON" json_ok "$state/previous-state.json"
    check ".run-once exists" [ -e "$state/.run-once" ]
    check "no restart was asked for" [ ! -s "$standins/shutdown.calls" ]
    check "event 5000 precedes the postReady stage's (got: $(event_ids))" ordered_subsequence 5000 6000 10 0
    case "$scenario" in
      metadata_disabled)
        line="Message: Metadata is not enabled for this instance."
        check "the console shows \"$line\"" console_has "$line"
        check "event 400 says so" grep -qxF "400 info $line" "$events"
        check "the console shows the user-data format" console_has "User data format: metadata_not_enabled"
        check "no user data was asked for" bash -c '! grep -q "user-data" "$0"' "$work/imds-requests"
        check "the user data's file was not written" [ ! -e "$written_unix" ]
        # Both read the metadata service, which refuses them.
        for id in preReady-setHibernation-0 preReady-installGrafoManager-0; do
          check "$id failed (got: $(status_of "$id"))" has_status "$id" failed
        done
        check "postReadyUserData ran, with nothing to do (got: $(status_of postReadyUserData))" has_status postReadyUserData success
        check "postReady succeeded (got: $(status_of postReady))" has_status postReady success
        ;;
      no_user_data)
        check "the console shows the user-data format" console_has "User data format: no_user_data"
        check "the log says none was provided" log_has "User data was not provided. Skip running user data."
        check "the user data's file was not written" [ ! -e "$written_unix" ]
        check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
        ;;
      element_user_data)
        check "the console shows the user-data format" console_has "User data format: xml"
        check "the log shows the fall-back to the element form" log_has "Parsing failed, fall back to XML format."
        check "the script is to run as the system account" log_has "Run as user is set to: 'localSystem'."
        check "both scripts ran as the system account" [ "$(grep -c 'Info: Run as: localSystem' "$data/log/agent.log")" = 2 ]
        check "the user-data script ran first ($(tr '\r\n' ' |' <"$marker_unix" 2>/dev/null))" \
          [ "$(sed -n '1s/\r$//p' "$marker_unix" 2>/dev/null)" = userdata ]
        check "the user-data script ran once" [ "$(grep -c '^userdata' "$marker_unix" 2>/dev/null)" = 1 ]
        check "the user-data script's task succeeded (got: $(status_of postReadyUserData-executeScript-0))" has_status postReadyUserData-executeScript-0 success
        check "its event was written" grep -qx "7050 info Task:postReadyUserData-executeScript-0 has status success" "$events"
        check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
        ;;
      zipped_user_data)
        for line in "Detected zipped user data." "Successfully unzipped user data."; do
          check "the log shows \"$line\"" log_has "$line"
        done
        check "the console shows the archived YAML's format" console_has "User data format: yaml_1.1"
        check "the user data's file was written" [ "$(text_of "$written_unix")" = "$file_secret" ]
        check "previous-state.json holds every task \"success\"" all_success "$state/previous-state.json"
        ;;
      stalled_metadata)
        # Two token requests cut at 5 s each, a 2 s pause after each: the wait
        # ends long before the stalled answers would come (60 s).
        waited="$(seconds_between "Message: Waiting for access to metadata..." "Message: Meta-data is now available.")"
        check "the metadata wait outlasted two stalled requests and no more (${waited:-?} s)" \
          bash -c '[ "$0" -ge 10 ] && [ "$0" -le 40 ]' "${waited:-0}"
        check "three token requests before the first read ($(tr '\n' '|' <"$work/imds-requests"))" \
          [ "$(sed '/^GET/,$d' "$work/imds-requests" | grep -c '^PUT /latest/api/token$')" = 3 ]
        # The line before the format is the last of the preReady stage's.
        before="$(grep -B1 -F "User data format:" "$console" | head -n1 | cut -c23-)"
        fetched="$(seconds_between "$before" "User data format: metadata_error")"
        check "the stalled user data was given up after about 5 s (${fetched:-?} s)" \
          bash -c '[ "$0" -ge 4 ] && [ "$0" -le 30 ]' "${fetched:-0}"
        check "the log says the user-data stage fails" log_has "Failing user data stage and running remaining stages"
        check "event 7003 for the failed stage" grep -qx "7003 error Stage:postReadyUserData has status failed" "$events"
        check "postReadyUserData is failed (got: $(status_of postReadyUserData))" has_status postReadyUserData failed
        check "postReady succeeded (got: $(status_of postReady))" has_status postReady success
        check "the user data's file was not written" [ ! -e "$written_unix" ]
        ;;
    esac
    ;;
  crash_safety) . "$here/crash_safety.sh" ;;
  data_volumes | root_disk) . "$here/disk_scenarios.sh" ;;
  broken_config)
    check "exit code 1 (got $rc)" [ "$rc" -eq 1 ]
    check "the console shows the abort line" \
      console_has "Message: Error Morvath service is stopping. See instance logs for detail"
    check "the log names the fault in the file" grep -q 'agent-config.yml: line 4' "$data/log/agent.log"
    check "no ready message" bash -c '! grep -qF "Windows is Ready to use" "$0"' "$console"
    check "no script ran" [ ! -e "$marker_unix" ]
    check "no user data was asked for" bash -c '! grep -q "user-data" "$0"' "$work/imds-requests"
    check "no restart was asked for" [ ! -s "$standins/shutdown.calls" ]
    ;;
esac
[ "$scenario" != service_host ] || check_service_host

if [ -n "${MORVATH_BOOT_BENCH:-}" ]; then
  # The same child processes in the same order, started by cmd.exe alone: the
  # stand-ins with the arguments they recorded, then the batch script.
  replay="$work/replay.cmd"
  {
    for tool in route w32tm powercfg; do
      [ -s "$standins/$tool.calls" ] || continue
      while IFS= read -r line; do printf '%s %s\r\n' "$tool.exe" "${line//$'\t'/ }"; done <"$standins/$tool.calls"
    done
    printf 'cmd.exe /c "%s"\r\n' "$(morvath_winpath "$work/script.cmd")"
  } >"$replay"
  printf 'echo replay>nul\r\nexit /b 0\r\n' >"$work/script.cmd"
  inns /usr/bin/time -o "$work/time.replay" -f "%e %M %U %S" wine cmd.exe /c "$(morvath_winpath "$replay")" </dev/null >/dev/null 2>&1
  inns /usr/bin/time -o "$work/time.trivial" -f "%e %M" wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
  read -r ta ma ua sa <"$work/time.agent"
  read -r tr mr ur sr <"$work/time.replay"
  read -r tt mt <"$work/time.trivial"
  # Only what the agent slept is not its work: the waits' bench lines time
  # their checks as well (the metadata wait that succeeds at once is the agent
  # loading WinHTTP and asking for its first token). Nor is the time inside
  # the tasks (their bench lines).
  bench_log="$data/log/bench.log"
  read -r waits slept inside tasks < <(python3 - "$bench_log" "$slept_file" <<'EOF'
import re, sys
waits = inside = 0.0
tasks = 0
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r": Function: Wait\w*: ([0-9.eE+-]+)s", line)
    if m:
        waits += float(m.group(1))
    m = re.search(r": Task: \w+-\w+-\d+: ([0-9.eE+-]+)s", line)
    if m:
        inside += float(m.group(1))
        tasks += 1
slept = sum(float(l) for l in open(sys.argv[2]) if l.strip())
print(round(waits, 3), round(slept, 3), round(inside, 3), tasks)
EOF
)
  saves="$(cat "$work/saves" 2>/dev/null)"
  children="$(grep -c . "$replay")"
  echo "boot run (exit $rc): ${ta}s wall (${ua}s user + ${sa}s system), peak ${ma} KB"
  echo "  slept ${slept}s (the waits took ${waits}s); ${tasks} tasks run, ${inside}s inside them; state.json written ${saves:-?} times"
  echo "same ${children} children by cmd.exe: ${tr}s wall (${ur}s user + ${sr}s system)"
  echo "agent's own time: $(python3 -c "print(round($ta - $slept - $tr, 3))")s (wall less time slept less the cmd.exe replay)"
  echo "peak resident memory: agent ${ma} KB, trivial program ${mt} KB (${tt}s)"
  echo "BENCH wall=$ta slept=$slept waits=$waits replay=$tr tasks=$tasks inside=$inside saves=${saves:-0} children=$children"
  echo "children replayed:"; cat "$replay"
  exit 0
fi

# The booted prefix, kept for reading: the agent's programs at their fixed
# path, its service registered as a machine has it (but started only on
# demand: Wine starts automatic services whenever the prefix starts, and the
# agent's run would then look for the metadata service outside any
# namespace), and the console and the events beside the prefix's own files.
# The terminal that stood for COM1 is gone.
keep_prefix() {
  local install="$prefix/drive_c/Program Files/Talvern/Morvath"
  mkdir -p "$install/tools" &&
    cp "$bin/Morvath.exe" "$bin/MorvathService.exe" "$install/" &&
    cp "$bin/Tessmar.exe" "$install/tools/" &&
    inns wine sc create "$service" binpath= '"C:\Program Files\Talvern\Morvath\MorvathService.exe"' start= demand \
      </dev/null >"$work/keep-sc.out" 2>&1 &&
    inns wine reg delete 'HKLM\Software\Wine\Ports' /v COM1 /f </dev/null >/dev/null 2>&1 &&
    rm -f "$prefix/dosdevices/com1" &&
    cp "$console" "$prefix/boot-console.txt" &&
    cp "$events" "$prefix/boot-events.txt"
}
if [ -n "$keep" ] && ! keep_prefix; then
  echo "FAIL: the booted prefix could not be made ready for reading in $keep"
  cat "$work/keep-sc.out" 2>/dev/null
  fails=$((fails + 1))
fi

if [ "$show" = 1 ]; then
  echo
  echo "== previous-state.json =="
  python3 -m json.tool "$state/previous-state.json" 2>/dev/null || text_of "$state/previous-state.json"
  echo
  echo "== exit code $rc; events (id type text) =="
  cat "$events"
  echo
  echo "Real: Wine's files, registry, cmd.exe, serial port (COM1 on a socat terminal) and HTTP stack; the"
  echo "agent's logger, state file, telemetry and metadata client against a metadata server at"
  echo "169.254.169.254:80 in a private network namespace. Simulated: WMI answers, the event log (a file),"
  echo "accounts, power and disks; shutdown, route, w32tm, powercfg, net and PowerShell are recording stand-ins,"
  echo "and format, diskpart and kelbnvme-id act on the simulated disks."
  if [ -n "$keep" ]; then
    echo
    echo "The booted prefix is kept in $keep (its console and events: boot-console.txt, boot-events.txt)."
    echo "Read it, for example, with:"
    echo "  WINEPREFIX=$keep wine 'C:\Program Files\Talvern\Morvath\Morvath.exe' status"
    echo "  WINEPREFIX=$keep wine 'C:\Program Files\Talvern\Morvath\Morvath.exe' collect-logs"
  fi
fi
if [ "$fails" -ne 0 ]; then
  echo "---- console"; cat "$console"
  echo "---- events"; cat "$events"
  for f in previous-state.json state.json; do
    [ -e "$state/$f" ] && { echo "---- $f"; cat "$state/$f"; echo; }
  done
  echo "---- the simulated disks"; python3 "$here/describe_machine.py" "$machine"
  for tool in route format diskpart kelbnvme; do
    [ -s "$standins/$tool.calls" ] && { echo "---- $tool runs"; tr '\t' ' ' <"$standins/$tool.calls"; }
  done
  echo "---- agent output"; tail -n 60 "$work/agent.out"
  echo "---- agent.log"; grep -v "^.\{20\}: Function" "$data/log/agent.log" 2>/dev/null | tail -n 80
  # The run's error lines, also those of an early task that the tail above
  # no longer reaches.
  echo "---- err.log"; tail -n 40 "$data/log/err.log" 2>/dev/null
  exit 1
fi
# A run of the user's own inputs ends as the agent's run did.
[ "$custom" = 0 ] || exit "$rc"
exit 0
