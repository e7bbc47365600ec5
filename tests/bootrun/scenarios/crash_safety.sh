#!/usr/bin/env bash
# Crash safety of the reboot-and-resume boot: one whole run first, then
# the kills below.
#
# The restart scenario again (a batch script exits 3010 on its first run and
# 0 after) on a new machine, every start of the agent killed with SIGKILL, by
# the PID of the Wine process started here, after a random delay between 0
# and a little more than the length of a start (early instants drawn far more
# often: most of a start is spent in the same route commands). A delay past
# the start's end lets it finish. When the restart stand-in recorded
# "-r -t 0", the next start is the restarted machine. A round ends with a
# start that completes the run; rounds follow until enough kills were made,
# and the last one ends with starts that are not killed.
# After every start:
#   - "state.json" and "previous-state.json", where they exist, are whole JSON;
#   - a start that was not killed exits 0 before the time limit (no abort, no
#     hang), and the run completes within a few such starts in a row;
#   - no task found "success" or "failed" in "state.json" at the start runs
#     in it (its status event is the sign), except the network stage's routes,
#     which every start runs again;
#   - the script runs at most once per start, and not at all in a start that
#     found its task done, or found the run complete (a new run then skips
#     the "once" task). A start that found the task "pending" or "running"
#     (killed after the task started, or the restart it asked for) may run it.
# After each round: every task "success" in "previous-state.json", ".run-once"
# there, the script ran at least twice (the 3010 run and the one after it)
# and its rebootCount is no more than the starts that found it "running".
# No start is killed once the script's task has rebootCount 3: with the
# restart it may still ask for, it stays within the limit of 5.
#
# MORVATH_CRASH_SEED replays the drawn delays of a failing run,
# MORVATH_CRASH_KILLS sets the number of kills (50), MORVATH_CRASH_TRACE=1
# prints one line per start.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
config_text="$restart_config_text"

boot_set_up
boot_run

crash_seed="${MORVATH_CRASH_SEED:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}"
crash_kills_wanted="${MORVATH_CRASH_KILLS:-50}"
crash_start_limit=90  # seconds: an unkilled start that takes longer hangs
echo "crash safety: seed $crash_seed (replay with MORVATH_CRASH_SEED=$crash_seed), $crash_kills_wanted kills"
RANDOM="$crash_seed"

harness_dir="$prefix/drive_c/ProgramData/Talvern/harness"
script_id=postReady-executeScript-0

# One look at the state folder: "files STATE PREVIOUS RUNONCE" (each file
# "absent", "whole" or "torn(...)"), then "task ID STATUS REBOOTCOUNT" for
# each entry of "state.json", then "previous ID STATUS REBOOTCOUNT" for the
# script's entry in "previous-state.json".
cat >"$work/state_probe.py" <<'EOF'
import json, os, sys
folder, script = sys.argv[2], sys.argv[3]
def load(name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return "absent", None
    try:
        with open(path, "rb") as f:
            return "whole", json.loads(f.read().decode("utf-8"))
    except Exception as e:
        return "torn(%s)" % str(e).replace(" ", "_"), None
state_kind, state = load("state.json")
prev_kind, prev = load("previous-state.json")
print("files", state_kind, prev_kind, "yes" if os.path.exists(os.path.join(folder, ".run-once")) else "no")
for stage in (state or {}).get("state", []):
    for t in stage.get("tasks", []):
        print("task", t["id"], t["status"], t["rebootCount"])
for stage in (prev or {}).get("state", []):
    for t in stage.get("tasks", []):
        if t["id"] == script:
            print("previous", t["id"], t["status"], t["rebootCount"])
EOF
# One Python for all the looks (its start costs a second on a loaded machine):
# each line it reads asks for one, answered by lines up to "end".
{
  echo 'import runpy, sys'
  echo 'for _ in sys.stdin:'
  echo '    runpy.run_path(sys.argv[1], run_name="probe")'
  echo '    print("end", flush=True)'
} >"$work/probe_server.py"
coproc PROBE { exec python3 "$work/probe_server.py" "$work/state_probe.py" "$state" "$script_id"; }
probe() {  # sets after
  local line
  after=""
  echo look >&"${PROBE[1]}"
  while IFS= read -r line <&"${PROBE[0]}"; do
    [ "$line" = end ] && return 0
    after+="$line"$'\n'
  done
  crash_fail "the state probe stopped"
}
field_of() { awk -v kind="$1" -v id="$2" -v n="$3" '$1 == kind && (id == "" || $2 == id) { print $n }' <<<"$4"; }

crash_fail() {
  echo "FAIL: $*"
  echo "      (round $round, start $start, kill after ${delay:-none}s; seed $crash_seed)"
  fails=$((fails + 1))
}
marker_runs() { grep -c . "$marker_unix" 2>/dev/null || true; }
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
# Alive, and still this shell's child. The shell reaps a child that ended as
# soon as it learns of it, and the freed process ID soon goes to another
# program (32,768 IDs here, and every Wine start takes several): without the
# parent's check the kill below could hit another test's process.
# (Builtins only: a fork costs tens of milliseconds on a loaded machine.)
alive() {
  local st="" state ppid
  read -r st 2>/dev/null <"/proc/$1/stat" || return 1
  st="${st##*) }"
  read -r state ppid _ <<<"$st"
  [ "$state" != Z ] && [ "$ppid" = "$BASHPID" ]
}
# What a start left running (the script's interpreter, a tool stand-in) may
# finish; after two seconds it is ended as a power cut would end it.
settle_children() {
  local p cmd left i
  for i in $(seq 20); do
    left=""
    for p in $(ip netns pids "$ns" 2>/dev/null); do
      cmd=""
      read -r -d '' cmd 2>/dev/null <"/proc/$p/cmdline"
      case "${cmd,,}" in
        *cmd.exe* | *shutdown.exe* | *route.exe* | *w32tm.exe* | *powercfg.exe* | *powershell.exe* | *morvathharness.exe*)
          left="$left $p" ;;
      esac
    done
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  [ -z "${MORVATH_CRASH_TRACE:-}" ] || echo "  ending what the start left behind:$left"
  # Each only if it is still in the namespace: one that ended meanwhile has
  # left its process ID to whoever comes next.
  for p in $left; do
    [ "$(ip netns identify "$p" 2>/dev/null)" = "$ns" ] && kill -9 "$p" 2>/dev/null
  done
  return 0
}
# A delay in [0, 1.1 * the start's length], early instants far more likely.
draw_delay() {
  awk -v u="$((RANDOM % 10000))" -v t="$run_length_ms" 'BEGIN { u /= 10000; printf "%.3f", 1.1 * t / 1000 * u ^ 5 }'
}

kills=0
round=0
start=0
after=""  # the probe after the last start: the state the next one finds
one_start() {  # $1: delay before the kill, or "" for none; sets rc, killed
  local before ev_before runs_before t0 t1 pid shell_err hung=0
  before="$after"
  ev_before="$(wc -l <"$events")"
  runs_before="$(marker_runs)"
  t0="$(now_ms)"
  # The shell's notice of the killed job goes nowhere.
  exec {shell_err}>&2 2>/dev/null
  ip netns exec "$ns" wine "$bin/MorvathHarness.exe" run </dev/null >>"$work/agent.out" 2>&1 &
  pid=$!
  if [ -n "$1" ]; then
    sleep "$1"
    alive "$pid" && kill -9 "$pid"
  fi
  while alive "$pid"; do
    if [ $(($(now_ms) - t0)) -gt $((crash_start_limit * 1000)) ]; then
      crash_fail "the start hangs: still running after ${crash_start_limit}s"
      kill -9 "$pid"
      hung=1
      break
    fi
    sleep 0.05
  done
  wait "$pid"
  rc=$?
  exec 2>&"$shell_err" {shell_err}>&-
  t1="$(now_ms)"
  killed=0
  if [ "$hung" = 1 ]; then
    :
  elif [ "$rc" = 137 ]; then
    killed=1
    kills=$((kills + 1))
  else
    [ "$rc" = 0 ] || crash_fail "a start that was not killed exits $rc"
  fi
  settle_children
  [ -z "${MORVATH_CRASH_TRACE:-}" ] ||
    echo "  start $start: kill after ${1:-none}s, exit $rc after $((t1 - t0))ms, settled after $(($(now_ms) - t1))ms"

  local st p
  probe
  read -r _ st p _ <<<"$(field_of files "" 0 "$after")"
  case "$st" in absent | whole) ;; *) crash_fail "state.json is not whole JSON: $st" ;; esac
  case "$p" in absent | whole) ;; *) crash_fail "previous-state.json is not whole JSON: $p" ;; esac

  # Tasks done at the start must not have run in it (routes excepted).
  local new_events id status
  new_events="$(tail -n +"$((ev_before + 1))" "$events")"
  while read -r id status; do
    case "$status" in success | failed) ;; *) continue ;; esac
    case "$id" in network-addRoutes-*) continue ;; esac
    if grep -qF " Task:$id has status" <<<"$new_events"; then
      crash_fail "task $id, $status at the start, ran again"
    fi
  done < <(awk '$1 == "task" { print $2, $3 }' <<<"$before")

  # The script: at most once per start; never when its task was done or the
  # run complete (a new run then skips the "once" task).
  local task_st ran=$(($(marker_runs) - runs_before))
  task_st="$(field_of task "$script_id" 3 "$before")"
  read -r _ st p _ <<<"$(field_of files "" 0 "$before")"
  [ "$ran" -le 1 ] || crash_fail "the script ran $ran times in one start"
  if [ "$ran" -gt 0 ]; then
    case "$task_st" in
      success | failed) crash_fail "the script ran again although its task was $task_st" ;;
    esac
    if [ "$st" = absent ] && [ "$p" = whole ]; then
      crash_fail "the script ran again in a new run after a complete one"
    fi
  fi
  [ "$task_st" = running ] && running_starts=$((running_starts + 1))

  # A restart asked for: the next start is the restarted machine.
  if grep -qx -e $'-r\t-t\t0' "$standins/shutdown.calls" 2>/dev/null; then
    restarts=$((restarts + 1))
    : >"$standins/shutdown.calls"
  fi
  return 0
}

# A new machine for each round: the agent's data but its configuration, the
# script's files, the stand-ins' records, the console and the events.
new_machine() {
  rm -rf "$state" "$data/log" "$harness_dir"
  : >"$standins/shutdown.calls"
  : >"$events"
  : >"$console"
  probe
}

# One round: starts until one completes the run.
crash_round() {
  local round_kills=0 unkilled_in_a_row=0 reboots
  round=$((round + 1))
  start=0
  running_starts=0
  restarts=0
  new_machine
  while :; do
    start=$((start + 1))
    delay=""
    reboots="$(field_of task "$script_id" 4 "$after")"
    if [ "$kills" -lt "$crash_kills_wanted" ] && [ "${reboots:-0}" -le 2 ]; then
      delay="$(draw_delay)"
    fi
    one_start "$delay"
    [ "$fails" -eq 0 ] || return
    if [ "$killed" = 1 ]; then
      round_kills=$((round_kills + 1))
      unkilled_in_a_row=0
      continue
    fi
    # Complete: "state.json" moved to "previous-state.json".
    [ -e "$state/state.json" ] || [ ! -e "$state/previous-state.json" ] || break
    unkilled_in_a_row=$((unkilled_in_a_row + 1))
    if [ "$unkilled_in_a_row" -ge 4 ]; then
      crash_fail "the run did not complete in $unkilled_in_a_row starts that were not killed"
      return
    fi
  done
  local runs
  runs="$(marker_runs)"
  reboots="$(field_of previous "$script_id" 4 "$after")"
  echo "round $round: $start starts, $round_kills killed, $restarts restarts asked for," \
    "script ran $runs times, rebootCount ${reboots:-none}"
  [ -z "${MORVATH_CRASH_TRACE:-}" ] || echo "  state folder: $(ls -A "$state" | tr '\n' ' ')"
  all_success "$state/previous-state.json" >/dev/null ||
    crash_fail "previous-state.json: not every task \"success\": $(all_success "$state/previous-state.json")"
  [ -e "$state/.run-once" ] || crash_fail ".run-once is missing after the complete run"
  [ "$runs" -ge 2 ] || crash_fail "the script ran $runs times; its 3010 run and the one after it were due"
  if [ -n "$reboots" ] && [ "$reboots" -gt "$running_starts" ]; then
    crash_fail "the script's rebootCount $reboots exceeds the $running_starts starts that found it running"
  fi
}

# The length of a start: the first run's, from its log.
run_length_ms="$(awk '/^[0-9][0-9][0-9][0-9]-/ { if (first == "") first = $2; last = $2 }
  END { split(first, a, ":"); split(last, b, ":");
        print ((b[1] * 3600 + b[2] * 60 + b[3]) - (a[1] * 3600 + a[2] * 60 + a[3]) + 1) * 1000 }' \
  "$data/log/agent.log")"
while [ "$fails" -eq 0 ] && [ "$kills" -lt "$crash_kills_wanted" ]; do
  crash_round
done
check "$kills kills across $round rounds, each of which completed (seed $crash_seed)" \
  [ "$kills" -ge "$crash_kills_wanted" ]
probe_pid="$PROBE_PID"
eval "exec ${PROBE[1]}>&-"
wait "$probe_pid" 2>/dev/null
boot_end
