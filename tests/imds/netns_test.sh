#!/usr/bin/env bash
# The production metadata client, at the fixed address 169.254.169.254:80,
# against the fake metadata server. Everything runs inside a network namespace
# made here whose only interface is a loopback holding 169.254.169.254, so no
# packet can leave for the machine's own network. The namespace has its own
# wineserver (Wine's sockets belong to the wineserver), on a copy of the
# prefix. Needs root; elsewhere it reports itself skipped with the reason.
# Usage (through CTest): netns_test.sh PROGRAM
set -uo pipefail
program="$1"
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
. "$here/netns.sh"

work="$MORVATH_TEST_TMPDIR"
prefix="$work/wineprefix"
netns_prefix="$prefix"
cleanup() {
  set +e
  netns_close
  rm -rf "$prefix"
}
trap cleanup EXIT
netns_open morvath-imds || exit 1
inns() { ip netns exec "$ns" "$@"; }

set -e
nonce="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
netns_start_imds "$work/server.out" "$work/server.err" --nonce "$nonce" --lifetime 600 || exit 1

# A prefix of its own, so that its wineserver starts inside the namespace.
morvath_clone_prefix "$prefix"
rm -f "$prefix"/*.lock
export WINEPREFIX="$prefix"
# Wine's background services come up with a throw-away process, so that they
# hold none of the test's output streams.
start_wine() {
  inns wineserver -p </dev/null >/dev/null 2>&1 || true
  inns wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
}
start_wine

run_probe() {
  inns env MORVATH_IMDS_NETNS_MARKER=inside-morvath-test-namespace MORVATH_IMDS_NETNS_NONCE="$nonce" \
    TEST_PREMATURE_EXIT_FILE="$(morvath_winpath "$marker")" \
    wine "$program" --gtest_filter='ProductionAddress.*'
}
marker="$work/premature-exit"

# The program's own guard: with another interface present (a veth pair or a
# bridge made inside the namespace, which lead nowhere) it must refuse before
# it sends anything.
if inns ip link add morvath0 type veth peer name morvath1 2>/dev/null ||
   inns ip link add morvath0 type bridge 2>/dev/null; then
  inns ip link set morvath0 up
  # To a file: Wine's background processes would hold a pipe open.
  set +e
  run_probe >"$work/guard.out" 2>&1
  guard_rc=$?
  set -e
  inns ip link del morvath0
  # Wine keeps what it learnt of the interfaces: start afresh.
  timeout 60 ip netns exec "$ns" wineserver -k </dev/null >/dev/null 2>&1 || true
  start_wine
  if [ "$guard_rc" -eq 0 ] || ! grep -q 'refusing to contact 169.254.169.254' "$work/guard.out"; then
    echo "the program did not refuse in a namespace with more than a loopback:" >&2
    cat "$work/guard.out" >&2
    exit 1
  fi
  echo "guard: refused with a second interface present, as it must"
else
  echo "guard: no second interface can be made here; its check is not exercised"
fi
rm -f "$marker"

set +e
run_probe
rc=$?
if [ -e "$marker" ]; then
  echo "netns_test: the test program ended before its tests finished (exit code $rc)" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
