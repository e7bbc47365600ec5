#!/usr/bin/env bash
# The WinHTTP metadata client against the fake metadata server on an
# ephemeral loopback port. Usage (through CTest): winhttp_test.sh PROGRAM
set -euo pipefail
program="$1"
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
# The standard library is all the server needs; Debian's interpreter starts fastest.
py="$(command -v /usr/bin/python3 || command -v python3)"

out="$MORVATH_TEST_TMPDIR/server.out"
"$py" "$here/fake_imds_server.py" --host 127.0.0.1 --lifetime 600 >"$out" 2>"$MORVATH_TEST_TMPDIR/server.err" &
server=$!
trap 'morvath_kill_child "$server"' EXIT
morvath_await_ready "$server" "$out" "$MORVATH_TEST_TMPDIR/server.err" || exit 1

export MORVATH_IMDS_TEST_HOST=127.0.0.1
MORVATH_IMDS_TEST_PORT="$(awk '$1 == "PORT" {print $2}' "$out")"
MORVATH_IMDS_TEST_REFUSING_PORT="$(awk '$1 == "REFUSING_PORT" {print $2}' "$out")"
MORVATH_IMDS_TEST_CLOSED_PORT="$(awk '$1 == "CLOSED_PORT" {print $2}' "$out")"
export MORVATH_IMDS_TEST_PORT MORVATH_IMDS_TEST_REFUSING_PORT MORVATH_IMDS_TEST_CLOSED_PORT
# A proxy configured in the environment must be ignored: it points at nothing.
export http_proxy="http://127.0.0.1:$MORVATH_IMDS_TEST_CLOSED_PORT" HTTP_PROXY="http://127.0.0.1:$MORVATH_IMDS_TEST_CLOSED_PORT"

"$MORVATH_SOURCE_DIR/cmake/wine-test.sh" "$program" --gtest_filter='WinHttpLive.*'
