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
# `netns_start_imds ... || exit 1`.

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
  ip netns exec "$ns" ip link set lo up &&
    ip netns exec "$ns" ip addr add 169.254.169.254/32 dev lo || return 1
  # Nothing but the loopback, or the test does not go on.
  links="$(ip netns exec "$ns" ip -o link show | awk -F': ' '{print $2}')"
  if [ "$links" != lo ]; then
    echo "the namespace has interfaces other than lo: $links" >&2
    return 1
  fi
}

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
  if [ -n "$netns_server" ]; then
    kill "$netns_server" 2>/dev/null
    wait "$netns_server" 2>/dev/null
  fi
  if [ -n "$netns_prefix" ] && [ -d "$netns_prefix" ]; then
    WINEPREFIX="$netns_prefix" timeout 60 ip netns exec "$ns" wineserver -k </dev/null >/dev/null 2>&1
  fi
  # Whatever still runs in the namespace was started by this test.
  local pids
  pids="$(ip netns pids "$ns" 2>/dev/null)"
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  ns=""
  return 0
}
