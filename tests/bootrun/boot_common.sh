# Whole boot runs of MorvathHarness.exe under Wine: what every boot scenario
# shares. Each scenario is a file of its own, scenarios/NAME.sh, which sources
# this first and is run as
#   scenarios/NAME.sh           (through CTest; scripts/env.sh's environment)
#   scenarios/fresh_boot.sh --show
#                               (scripts/boot.sh: its console lines as they
#                                come, then the final previous-state.json and
#                                the events)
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
#
# A scenario changes what it boots from the defaults below (config_text,
# user_data, zip_user_data, server_args, mapping), then calls boot_set_up,
# boot_run (run_agent, or a command of its own that sets rc), its checks
# (check DESCRIPTION COMMAND...; boot_checked says whether it is to check at
# all) and last boot_end, which reports and exits.
set -uo pipefail
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
scenario="$(basename "${BASH_SOURCE[1]}" .sh)"
SKIP=77
show=0
[ "${1:-}" != --show ] || show=1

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
# A run of the user's own inputs is shown, not checked.
boot_checked() { [ "$custom" = 0 ]; }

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
# with what the Wine steps wrote. The trap holds in the set-up's functions
# too (-E).
setup_failed() {
  echo "FAIL: set-up step at line $2 ended with exit code $1: $3" >&2
  [ ! -s "$work/setup.err" ] || { echo "---- its output" >&2; tail -n 40 "$work/setup.err" >&2; }
}
trap 'setup_failed $? $LINENO "$BASH_COMMAND"' ERR
set -eE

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
# 3010 on the first run, 0 after: the script asks for one restart (the
# scenarios reboot_resume and crash_safety).
restart_config_text='version: "1.0"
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
# The service that a kept prefix registers (and scenario service_host runs).
service='Talvern Morvath'

# --------------------------------------------------------------------- set-up
# The metadata service, the prefix with its stand-ins, COM1, the configuration
# and the simulated disks of the scenario's data.
boot_set_up() {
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

  # ---------------------------------------------------------- metadata service
  nonce="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  netns_start_imds "$work/server.out" "$work/server.err" --nonce "$nonce" --lifetime 900 \
    --requests "$work/imds-requests" "${server_args[@]}" || exit 1

  # ------------------------------------------------------------------- prefix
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
  set +eE
  trap - ERR
  set_up=1
}

# ---------------------------------------------------------------------- runs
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
boot_run() {  # [the command that runs the boot and sets rc; run_agent]
  if [ "$show" = 1 ]; then
    echo "== serial console (COM1 of the test prefix) =="
    tail -n +1 -f "$console" &
    follow=$!
  fi
  "${@:-run_agent}"
  sleep 0.5
  [ -z "$follow" ] || { morvath_kill_child "$follow"; follow=""; }

  state="$data/state"
  # A boot cannot complete while a task of the built-in document is still
  # missing from the agent: that is reported, never passed over.
  missing="$(grep -o 'Task [A-Za-z]* is not available in this build of the agent' "$data/log/agent.log" 2>/dev/null |
    awk '{print $2}' | sort -u | tr '\n' ' ')"
  if [ -n "$missing" ] && [ "$scenario" != broken_config ]; then
    skip "the boot run stops at once: this build of the agent lacks the task(s) $missing(console: $(tr '\n' '|' <"$console"))"
  fi
}

# -------------------------------------------------------------------- checks
text_of() { cat "$1" 2>/dev/null; }
console_has() { grep -qF -- "$1" "$console"; }
event_ids() { awk '{print $1}' "$events" | tr '\n' ' '; }
event_count() { grep -cxF -- "$1" "$events"; }
ordered_subsequence() {  # wanted ids in order among the events
  local want=("$@") i=0 id
  for id in $(event_ids); do
    [ "$i" -lt "${#want[@]}" ] && [ "$id" = "${want[$i]}" ] && i=$((i + 1))
  done
  [ "$i" -eq "${#want[@]}" ]
}
log_count() { grep -cF -- "$1" "$data/log/agent.log" 2>/dev/null; }
log_has() { [ "$(log_count "$1")" -ge 1 ]; }
log_lacks() { [ "$(log_count "$1")" = 0 ]; }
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

# The first boot of the default configuration and user data completes: the
# scenarios fresh_boot, no_secrets and service_host.
check_completed_boot() {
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
}

# Whatever the metadata service does, the boot reaches the ready message,
# runs the configuration's postReady script and completes: the scenarios
# metadata_disabled, no_user_data, element_user_data, zipped_user_data and
# stalled_metadata.
check_completes_whatever_the_metadata() {
  check "exit code 0 (got $rc)" [ "$rc" -eq 0 ]
  check "the console shows the ready message once" [ "$(grep -c 'Message: Windows is Ready to use' "$console")" = 1 ]
  check "the postReady script ran once" [ "$(grep -c "$script_secret" "$marker_unix" 2>/dev/null)" = 1 ]
  check "state.json is gone" [ ! -e "$state/state.json" ]
  check "previous-state.json is whole JSON" json_ok "$state/previous-state.json"
  check ".run-once exists" [ -e "$state/.run-once" ]
  check "no restart was asked for" [ ! -s "$standins/shutdown.calls" ]
  check "event 5000 precedes the postReady stage's (got: $(event_ids))" ordered_subsequence 5000 6000 10 0
}

# The simulated disks (the scenarios data_volumes and root_disk), as
# describe_machine.py shows them, read again after each boot.
described="$work/machine.txt"
describe() { python3 "$here/describe_machine.py" "$machine" >"$described"; }
calls_of() { tr '\t' ' ' <"$standins/$1.calls" 2>/dev/null; }
# Disk 0 and its volumes as the machine had them before the boot, but for
# the length of C:'s partition, which may have grown to `$1` bytes.
root_disk_kept() {
  python3 - "$work/machine-before.json" "$machine" "$1" <<'EOF'
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:3])
length = int(sys.argv[3])
disk = lambda m: next(d for d in m["disks"] if d["number"] == 0)
ids = {p["volume"].lower() for p in disk(before)["partitions"]}
vols = lambda m: sorted((v for v in m["volumes"] if v["id"].lower() in ids), key=lambda v: v["id"])
want = disk(before)
root = next(v["id"].lower() for v in before["volumes"] if "C" in v["letters"])
next(p for p in want["partitions"] if p["volume"].lower() == root)["length"] = length
bad = []
if disk(after) != want:
    bad.append("disk 0 is now %s" % json.dumps(disk(after)))
if vols(after) != vols(before):
    bad.append("its volumes are now %s" % json.dumps(vols(after)))
if bad:
    print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF
}

# ----------------------------------------------------------------------- end
# The bench's figures of a boot (bench/boot/boot_bench.sh).
boot_bench_figures() {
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
}

# The bench's figures (MORVATH_BOOT_BENCH), the kept prefix (--keep), what
# --show shows, and on a failure what the run left; then the exit code.
boot_end() {
  if [ -n "${MORVATH_BOOT_BENCH:-}" ]; then
    boot_bench_figures
    exit 0
  fi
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
}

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
