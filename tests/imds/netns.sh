# Sourced by the tests that reach the fake metadata server at its real address
# (boot runs, the production address): a network namespace made here whose
# only interface is a loopback holding 169.254.169.254, the server inside it,
# and one clean-up for every way out of the test.
#
#   netns_open NAME-PREFIX          makes the namespace $ns (skips without root)
#   netns_start_imds OUT ERR ARGS   starts the server on 169.254.169.254:80
#   netns_close                     ends everything the test started in the
#                                   namespace (a wineserver of $netns_prefix
#                                   too, when set) and removes it
#
# The caller sets `trap netns_close EXIT` (or calls it from its own trap)
# before netns_open, and writes `netns_open ... || exit 1` and
# `netns_start_imds ... || exit 1`. netns_open turns SIGTERM, SIGINT and
# SIGHUP into an exit, so that the EXIT trap runs then too (bash runs none on
# a signal by itself), and leaves a guard behind that removes the namespace
# and ends what runs in it once the test's shell is gone by any way: CTest
# ends a test past its time limit with SIGKILL, which no trap sees.

NETNS_SKIP=77
ns=""
netns_server=""
netns_prefix=""
netns_here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"

netns_skip() { echo "SKIPPED: $*"; exit "$NETNS_SKIP"; }

netns_open() {
  command -v ip >/dev/null || netns_skip "the ip command (iproute2) is not installed"
  [ "$(id -u)" = 0 ] || netns_skip "creating a network namespace needs root"
  local err links
  ns="$1-$$-$RANDOM"
  if ! err="$(ip netns add "$ns" 2>&1)"; then
    ns=""
    netns_skip "cannot create a network namespace: $err"
  fi
  trap 'echo "ended by SIGTERM" >&2; exit 143' TERM
  trap 'echo "ended by SIGINT" >&2; exit 130' INT
  trap 'echo "ended by SIGHUP" >&2; exit 129' HUP
  netns_guard "$$" "$ns"
  ip netns exec "$ns" ip link set lo up &&
    ip netns exec "$ns" ip addr add 169.254.169.254/32 dev lo || return 1
  # Nothing but the loopback, or the test does not go on.
  links="$(ip netns exec "$ns" ip -o link show | awk -F': ' '{print $2}')"
  if [ "$links" != lo ]; then
    echo "the namespace has interfaces other than lo: $links" >&2
    return 1
  fi
}

# The guard: a process of its own session, holding none of the test's output
# streams (CTest waits until they close), that waits for the shell OWNER to
# end and then removes the namespace NAME with whatever still runs in it. After
# netns_close there is nothing left for it to do.
netns_guard() {
  local owner="$1" name="$2"
  setsid bash -c '
    while kill -0 "$1" 2>/dev/null; do sleep 1; done
    netns_remove "$2"' netns_guard "$owner" "$name" </dev/null >/dev/null 2>&1 &
}

# Removes the namespace NAME and ends what runs in it (wineserver of PREFIX
# first, when given, so that it can end its own processes).
netns_remove() {
  local name="$1" prefix="${2:-}" pids
  if [ -n "$prefix" ] && [ -d "$prefix" ]; then
    WINEPREFIX="$prefix" timeout 60 ip netns exec "$name" wineserver -k </dev/null >/dev/null 2>&1
  fi
  pids="$(ip netns pids "$name" 2>/dev/null)"
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null
  ip netns del "$name" 2>/dev/null
  return 0
}
export -f netns_remove

# The server's first lines (its ports, then READY) go to OUT, its errors to ERR.
netns_start_imds() {
  local out="$1" err="$2"
  shift 2
  ip netns exec "$ns" python3 "$netns_here/fake_imds_server.py" --host 169.254.169.254 --port 80 "$@" \
    >"$out" 2>"$err" &
  netns_server=$!
  morvath_await_ready "$netns_server" "$out" "$err"
}

# Runs on every way out, whatever failed before: no step may end it early (a
# trap runs under the script's `set -e`).
netns_close() {
  set +e
  [ -n "$ns" ] || return 0
  morvath_kill_child "$netns_server"
  # Whatever still runs in the namespace was started by this test.
  netns_remove "$ns" "$netns_prefix"
  ns=""
  return 0
}
