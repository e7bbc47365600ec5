#!/usr/bin/env bash
# grafo_test.sh TEST_PROGRAM SIGNABLE_PROGRAM
# Makes a throw-away root and code-signing certificate, signs a copy of a
# program of ours as the "installer" (msiexec is a stand-in, so only the
# signature matters), makes a tampered and an unsigned copy, starts the fake
# manager endpoint with its proxies on loopback, and runs TEST_PROGRAM under
# Wine against them.
set -euo pipefail
program="$1"
signable="$2"
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
py="$(command -v /usr/bin/python3 || command -v python3)"
dir="$MORVATH_TEST_TMPDIR"
cd "$dir"
rm -f silent.count ./*.msi
. "$MORVATH_SOURCE_DIR/tests/trust/test_signer.sh"
make_test_signer

cp "$signable" unsigned.msi
sign_copy unsigned.msi signed.msi
cp signed.msi tampered.msi
offset=$((0x1010))
orig=$(od -An -tu1 -j "$offset" -N1 tampered.msi | tr -d ' ')
printf "$(printf '\\%03o' $(( (orig + 1) % 256 )))" | dd of=tampered.msi bs=1 seek="$offset" conv=notrunc status=none

out="$dir/endpoint.out"
"$py" "$here/fake_grafo_endpoint.py" --dir "$dir" --lifetime 600 >"$out" 2>"$dir/endpoint.err" &
server=$!
trap 'morvath_kill_child "$server"' EXIT
morvath_await_ready "$server" "$out" "$dir/endpoint.err" || exit 1

MORVATH_GRAFO_PROXY_PORT="$(awk '$1 == "PROXY_PORT" {print $2}' "$out")"
MORVATH_GRAFO_SILENT_PORT="$(awk '$1 == "SILENT_PORT" {print $2}' "$out")"
MORVATH_GRAFO_FIXTURES="$(morvath_winpath "$dir")"
export MORVATH_GRAFO_PROXY_PORT MORVATH_GRAFO_SILENT_PORT MORVATH_GRAFO_FIXTURES
"$MORVATH_SOURCE_DIR/cmake/wine-test.sh" "$program"
