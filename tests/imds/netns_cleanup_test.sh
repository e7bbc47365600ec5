#!/usr/bin/env bash
# The namespace helper (netns.sh) leaves nothing behind on a failing way out:
# a server that ends at its start, a step that fails under `set -e` after the
# server started, and a test ended from outside after the server started by
# SIGTERM (an interrupted run) or SIGKILL (CTest's time limit). Each case runs
# as a test script would, in a shell of its own; afterwards its namespace and
# its server must be gone.
set -uo pipefail
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
tmp="$MORVATH_TEST_TMPDIR"
fail=0

one_case() {  # case name; runs it, sets rc
  bash -c '
    set -uo pipefail
    . "$1"
    trap netns_close EXIT
    netns_open morvath-cleanup || exit 1
    echo "$ns" >"$2/ns"
    set -e
    case "$3" in
      server_fails) netns_start_imds "$2/out" "$2/err" --no-such-option || exit 1 ;;
      step_fails)
        netns_start_imds "$2/out" "$2/err" --lifetime 600 || exit 1
        echo "$netns_server" >"$2/server"
        false ;;
      terminated | killed)
        netns_start_imds "$2/out" "$2/err" --lifetime 600 || exit 1
        echo "$netns_server" >"$2/server"
        # A long step, as a script awaits one.
        sleep 600 &
        echo $! >"$2/sleeper"
        wait ;;
    esac
    exit 0' one_case "$here/netns.sh" "$tmp" "$1" >"$tmp/case.out" 2>&1 &
  local pid=$! signal
  case "$1" in
    terminated) signal=TERM ;;
    killed) signal=KILL ;;
  esac
  if [ -n "${signal:-}" ]; then
    # Once its server runs, the test is ended from outside.
    while kill -0 "$pid" 2>/dev/null && [ ! -s "$tmp/server" ]; do sleep 0.1; done
    # Only while it is still this shell's child: a freed process ID soon
    # belongs to another program.
    [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" != "$BASHPID" ] || kill -"$signal" "$pid" 2>/dev/null
  fi
  wait "$pid"
  rc=$?
  # The guard notices a killed shell within a second or so.
  if [ "$1" = killed ]; then
    for _ in $(seq 300); do
      [ -z "$(ip netns list 2>/dev/null | awk -v n="$(cat "$tmp/ns" 2>/dev/null)" '$1 == n')" ] && break
      sleep 0.1
    done
  fi
}

for case in server_fails step_fails terminated killed; do
  rm -f "$tmp/ns" "$tmp/server" "$tmp/out" "$tmp/err" "$tmp/sleeper"
  one_case "$case"
  # The long step, if it outlived its case (and only it, not whatever holds
  # its process ID once it has ended).
  if [ -s "$tmp/sleeper" ] && [ "$(tr '\0' ' ' <"/proc/$(cat "$tmp/sleeper")/cmdline" 2>/dev/null)" = "sleep 600 " ]; then
    kill "$(cat "$tmp/sleeper")" 2>/dev/null
  fi
  if [ "$rc" -eq 77 ]; then
    cat "$tmp/case.out"
    exit 77
  fi
  name="$(cat "$tmp/ns" 2>/dev/null)"
  left="$(ip netns list 2>/dev/null | awk -v n="$name" '$1 == n')"
  if [ "$rc" -ne 0 ] && [ -n "$name" ] && [ -z "$left" ]; then
    echo "ok: $case: the test failed (exit code $rc) and its namespace $name is gone"
  else
    echo "FAIL: $case: exit code $rc, namespace '${name}', still listed: '${left}'; its output:"
    cat "$tmp/case.out"
    fail=1
    [ -z "$left" ] || ip netns del "$name" 2>/dev/null
  fi
  # Killed, the server may stay a moment as a zombie of no parent.
  running() { [ -s "$tmp/server" ] && ps -o stat= -p "$(cat "$tmp/server")" 2>/dev/null | grep -qv '^Z'; }
  for _ in $(seq 50); do running || break; sleep 0.1; done
  if running; then
    echo "FAIL: $case: the server (pid $(cat "$tmp/server")) still runs"
    kill "$(cat "$tmp/server")" 2>/dev/null
    fail=1
  fi
done
exit "$fail"
