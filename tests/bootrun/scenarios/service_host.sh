#!/usr/bin/env bash
# The boot started the way a machine starts it: MorvathService.exe, installed
# in the service manager of this prefix, starts the harness at the agent's
# fixed program path; the run completes as fresh_boot's does, and the service
# stops after it, with exit codes 0 and its events in order.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../boot_common.sh"
service_log="$work/service.log"

boot_set_up
# The programs at their fixed path, the service in the service manager.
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

boot_run run_service
check_completed_boot
check_service_host
boot_end
